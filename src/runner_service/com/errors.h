// The failures of the COM client stand-in, shaped like those of the Python
// COM client: ComError is what pywintypes.com_error carries (a negative
// HRESULT and its text), MemberNotFound is the client's AttributeError for a
// name the object does not have, ClientMissing is the import error when no
// COM client is available at all.
//
//   try { app.get("Nope"); } catch (const MemberNotFound& e) { e.repr(); }
//   // AttributeError("'IApplication' object has no attribute 'Nope'")
//
// repr() is the text the runner reports after "ZURAZA attach failed: " and
// the like: the Python type name and its arguments.
#pragma once

#include "runner_service/simulator/hresults.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace runner_service::com {

// HRESULTs the stand-in raises (the simulator's) and their texts.
using simulator::CO_E_CLASSSTRING;
using simulator::CO_E_SERVER_EXEC_FAILURE;
using simulator::DISP_E_BADINDEX;
using simulator::DISP_E_BADPARAMCOUNT;
using simulator::DISP_E_MEMBERNOTFOUND;
using simulator::DISP_E_TYPEMISMATCH;
using simulator::E_FAIL;
using simulator::E_NOINTERFACE;
using simulator::hresult_message;
using simulator::RPC_E_DISCONNECTED;
using simulator::RPC_E_TIMEOUT;

class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The Python form of the error: type name and arguments.
  virtual std::string repr() const = 0;
};

class ComError : public ClientError {
 public:
  explicit ComError(std::int32_t hresult);
  ComError(std::int32_t hresult, std::string message);
  std::int32_t hresult() const { return hresult_; }
  const std::string& message() const { return message_; }
  // com_error(-2147352571, 'Type mismatch.', None, None)
  std::string repr() const override;

 private:
  std::int32_t hresult_;
  std::string message_;
};

class MemberNotFound : public ClientError {
 public:
  MemberNotFound(const std::string& class_name, const std::string& member);
  const std::string& member() const { return member_; }
  std::string repr() const override;  // AttributeError("...")

 private:
  std::string member_;
};

// No COM client on this machine (the simulator is switched off or cannot be
// found). what() is the import error's text.
class ClientMissing : public ClientError {
 public:
  using ClientError::ClientError;
  std::string repr() const override;  // ModuleNotFoundError("...")
};

}  // namespace runner_service::com
