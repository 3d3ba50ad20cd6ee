// The one error type that the context service reports to clients, and the
// JSON bodies it becomes: the full error envelope of the context service and
// the shorter error body of the live runner.
//
//   throw serve::errors::not_found("no such interface");
//   ...
//   catch (const ApiError& e) { reply(e.status_code(), e.envelope(request_id)); }
//
// ApiError is immutable after construction and safe to share between threads.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace serve::errors {

using ordered_json = nlohmann::ordered_json;

// A machine code and the HTTP status that goes with it.
struct ErrorKind {
  std::string_view code;
  int status_code;
};

// The fixed table of error codes; both services use only these codes.
inline constexpr std::array<ErrorKind, 10> ERROR_KINDS{{
    {"invalid_request", 422},
    {"unauthorized", 401},
    {"not_found", 404},
    {"compiler_unavailable", 503},
    {"retrieval_unavailable", 503},
    {"graph_not_loaded", 503},
    {"runner_busy", 409},
    {"zuraza_unavailable", 503},
    {"payload_too_large", 413},
    {"internal_error", 500},
}};

// The HTTP status of a code in ERROR_KINDS, or nothing for an unknown code.
std::optional<int> status_for(std::string_view code);

class ApiError : public std::runtime_error {
 public:
  // Any status and code may be given; the constructor functions below fix
  // them from ERROR_KINDS. what() is the message.
  ApiError(int status_code, std::string code, std::string message,
           std::optional<ordered_json> data = std::nullopt);

  int status_code() const { return status_code_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<ordered_json>& data() const { return data_; }

  // {"ok": false, "version": "v1", "request_id", "data", "error": {"code",
  // "message"}, "summary": {}}; request_id and data are null when absent.
  ordered_json envelope(const std::optional<std::string>& request_id = std::nullopt) const;

 private:
  int status_code_;
  std::string code_;
  std::string message_;
  std::optional<ordered_json> data_;
};

// The live runner's error body: {"ok": false, "request_id", "error":
// {"code", "message"}, "summary": {}}, without "version" or "data".
ordered_json runner_error_body(const std::optional<std::string>& request_id, std::string_view code,
                               std::string_view message);

ApiError invalid_request(std::string message, std::optional<ordered_json> data = std::nullopt);
ApiError unauthorized(std::string message = "invalid or missing API credentials");
ApiError not_found(std::string message, std::optional<ordered_json> data = std::nullopt);
ApiError compiler_unavailable(std::string message);
ApiError retrieval_unavailable(std::string message);
ApiError graph_not_loaded(std::string message);
ApiError runner_busy(std::string message = "runner is busy");
ApiError zuraza_unavailable(std::string message);
ApiError payload_too_large(std::string message = "request body too large");
ApiError internal_error(std::string message = "internal error");

}  // namespace serve::errors
