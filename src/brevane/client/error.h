// The client's one error type for a failed exchange with a service, and its
// subclass for a strict symbol lookup of a name that does not exist.
//
//   try { client.symbol("INope", true); }
//   catch (const SymbolNotFound& e) { e.payload()["suggestions"]; }
//   catch (const BrevaneError& e) { e.status_code(); e.error_code(); }
//
// Derived from std::runtime_error, so callers that catch runtime errors catch
// it too. Plain value type.
#pragma once

#include "brevane/net/wire/response.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace brevane::client {

using Json = nlohmann::ordered_json;

class BrevaneError : public std::runtime_error {
 public:
  explicit BrevaneError(const std::string& message, std::optional<net::Response> response = std::nullopt,
                        Json payload = nullptr)
      : std::runtime_error(message), response_(std::move(response)), payload_(std::move(payload)) {}

  // The answer that caused the error, when there was one.
  const std::optional<net::Response>& response() const { return response_; }
  // The decoded answer that goes with the error; null when none.
  const Json& payload() const { return payload_; }
  std::optional<int> status_code() const;
  // The payload's error.code when error is an object; null otherwise.
  Json error_code() const;

 private:
  std::optional<net::Response> response_;
  Json payload_;
};

class SymbolNotFound : public BrevaneError {
 public:
  using BrevaneError::BrevaneError;
};

}  // namespace brevane::client
