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

#include <cstdint>
#include <stdexcept>
#include <string>

namespace runner_service::com {

// HRESULTs the stand-in raises, as signed 32-bit values.
inline constexpr std::int32_t E_FAIL = static_cast<std::int32_t>(0x80004005);
inline constexpr std::int32_t E_NOINTERFACE = static_cast<std::int32_t>(0x80004002);
inline constexpr std::int32_t DISP_E_MEMBERNOTFOUND = static_cast<std::int32_t>(0x80020003);
inline constexpr std::int32_t DISP_E_TYPEMISMATCH = static_cast<std::int32_t>(0x80020005);
inline constexpr std::int32_t DISP_E_BADPARAMCOUNT = static_cast<std::int32_t>(0x8002000E);
inline constexpr std::int32_t CO_E_CLASSSTRING = static_cast<std::int32_t>(0x800401F3);
inline constexpr std::int32_t CO_E_SERVER_EXEC_FAILURE = static_cast<std::int32_t>(0x80080005);
inline constexpr std::int32_t RPC_E_DISCONNECTED = static_cast<std::int32_t>(0x80010108);
inline constexpr std::int32_t RPC_E_TIMEOUT = static_cast<std::int32_t>(0x8001011F);

// The system message text of an HRESULT the stand-in raises ("Type
// mismatch." and so on); "Unspecified error" for any other.
std::string hresult_message(std::int32_t hresult);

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
