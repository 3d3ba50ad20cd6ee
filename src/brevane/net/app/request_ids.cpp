/*
 * Copies ids from a request's state onto the answer's headers, and reads optional text from such
 * state.
 */
#include "brevane/net/app/request_ids.h"

namespace brevane::net {

Response echo_request_ids(Response response, const Request& request) {
  response.headers.set("X-Request-ID", request.state.value("request_id", ""));
  response.headers.set("X-Session-ID", request.state.value("session_id", ""));
  return response;
}

std::optional<std::string> state_text(const ordered_json& state, const char* key) {
  auto it = state.find(key);
  // The type test comes first because get<std::string> throws for a number or null.
  if (it == state.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace brevane::net
