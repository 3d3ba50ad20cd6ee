// What the services' request pipelines share about a request's own state:
// the ids they echo on every answer, and text entries of that state.
//
//   return echo_request_ids(std::move(response), request);   // X-Request-ID, X-Session-ID
//   auto backend = state_text(request.state["event_extra"], "backend");
#pragma once

#include "brevane/net/wire/request.h"
#include "brevane/net/wire/response.h"

#include <optional>
#include <string>

namespace brevane::net {

// The answer with the request's "request_id" and "session_id" state as the
// X-Request-ID and X-Session-ID headers (empty when unset).
Response echo_request_ids(Response response, const Request& request);

// The entry `key` of a state object when it is a text; nullopt otherwise.
std::optional<std::string> state_text(const ordered_json& state, const char* key);

}  // namespace brevane::net
