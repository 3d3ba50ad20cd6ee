// What every route handler of the context service shares: the key check and
// usage count that open a handler, the common answer keys, the not-found
// feedback text and the timing of an answer's "ms".
//
//   authorize(service, req, "symbol");            // _auth, then _meter
//   ordered_json answer = answer_head(req);       // ok true, version "v1", request_id
//   not_found_feedback("type not found: ", name, suggestions);
//
// Stateless helpers over the service's own thread-safe state.
#pragma once

#include "serve/http/api.h"
#include "serve/http/request_state.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace serve::api {

using brevane::net::HandlerResult;

// Header parameters of the key checks, as the routes declare them.
inline constexpr const char* API_KEY_HEADER = "X-API-Key";
inline constexpr const char* ADMIN_TOKEN_HEADER = "X-Admin-Token";

// _auth with the request's X-API-Key, then _meter(usage_key).
void authorize(ContextService& service, const Request& request, std::string_view usage_key);
// _admin_auth with the request's X-Admin-Token; nothing is counted.
void authorize_admin(ContextService& service, const Request& request);

// {"ok": true, "version": "v1", "request_id": _rid(request)}.
ordered_json answer_head(const Request& request);

// prefix + name, then "\nDid you mean:" and one "\n  - " line per
// suggestion when there are any.
std::string not_found_feedback(std::string_view prefix, std::string_view name,
                               const std::vector<std::string>& suggestions);

// Milliseconds since `start`, rounded to one decimal.
double elapsed_ms(std::chrono::steady_clock::time_point start);

// A list of texts as a JSON array.
ordered_json text_list(const std::vector<std::string>& texts);

}  // namespace serve::api
