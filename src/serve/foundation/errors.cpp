/*
 * Builds the errors that the services report and turns them into JSON. The named functions at the
 * end pass a fixed code to from_table, which looks up its HTTP status and constructs the ApiError.
 * A caught error becomes a body through envelope, while runner_error_body builds its shorter one
 * from a bare code and message. Both bodies share the helpers for the error object and the
 * nullable request id.
 */
#include "serve/foundation/errors.h"

#include <algorithm>

namespace serve::errors {
namespace {

// The lookup is dereferenced unchecked, so `code` must be in ERROR_KINDS; a new named function
// needs its table row first.
ApiError from_table(std::string_view code, std::string message, std::optional<ordered_json> data = std::nullopt) {
  return ApiError(*status_for(code), std::string(code), std::move(message), std::move(data));
}

ordered_json error_object(std::string_view code, std::string_view message) {
  ordered_json error = ordered_json::object();
  error["code"] = code;
  error["message"] = message;
  return error;
}

// Only an absent text becomes null; an empty one stays "".
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

// A linear scan with exact, case-sensitive matching: "runner_busy" gives 409, "Runner_Busy"
// nothing.
std::optional<int> status_for(std::string_view code) {
  auto it = std::find_if(ERROR_KINDS.begin(), ERROR_KINDS.end(), [&](const ErrorKind& k) { return k.code == code; });
  if (it == ERROR_KINDS.end()) return std::nullopt;
  return it->status_code;
}

// The base class is initialised first and copies `message`, so moving it into message_ afterwards
// leaves what() intact.
ApiError::ApiError(int status_code, std::string code, std::string message, std::optional<ordered_json> data)
    : std::runtime_error(message),
      status_code_(status_code),
      code_(std::move(code)),
      message_(std::move(message)),
      data_(std::move(data)) {}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys
// clients receive.
ordered_json ApiError::envelope(const std::optional<std::string>& request_id) const {
  ordered_json body = ordered_json::object();
  body["ok"] = false;
  body["version"] = "v1";
  body["request_id"] = optional_text(request_id);
  body["data"] = data_ ? *data_ : ordered_json(nullptr);
  body["error"] = error_object(code_, message_);
  // An explicit object, since a default-constructed value would be written as null instead of {}.
  body["summary"] = ordered_json::object();
  return body;
}

ordered_json runner_error_body(const std::optional<std::string>& request_id, std::string_view code,
                               std::string_view message) {
  ordered_json body = ordered_json::object();
  body["ok"] = false;
  body["request_id"] = optional_text(request_id);
  body["error"] = error_object(code, message);
  body["summary"] = ordered_json::object();
  return body;
}

// `data` appears only in envelope.
ApiError invalid_request(std::string message, std::optional<ordered_json> data) {
  return from_table("invalid_request", std::move(message), std::move(data));
}
ApiError unauthorized(std::string message) { return from_table("unauthorized", std::move(message)); }
ApiError not_found(std::string message, std::optional<ordered_json> data) {
  return from_table("not_found", std::move(message), std::move(data));
}
ApiError compiler_unavailable(std::string message) { return from_table("compiler_unavailable", std::move(message)); }
ApiError retrieval_unavailable(std::string message) { return from_table("retrieval_unavailable", std::move(message)); }
ApiError graph_not_loaded(std::string message) { return from_table("graph_not_loaded", std::move(message)); }
ApiError runner_busy(std::string message) { return from_table("runner_busy", std::move(message)); }
ApiError zuraza_unavailable(std::string message) { return from_table("zuraza_unavailable", std::move(message)); }
ApiError payload_too_large(std::string message) { return from_table("payload_too_large", std::move(message)); }
ApiError internal_error(std::string message) { return from_table("internal_error", std::move(message)); }

}  // namespace serve::errors
