// Access to what the request pipeline attached to a request (its ids and the
// extra fields of its event line) and to the validated route parameters.
//
//   _rid(req)                          // "req_..." or "" when not prepared
//   _event_extra(req)["backend"] = "stubs";
//   optional_text_param(req, "X-API-Key")
//
// A Request belongs to the thread handling it; these helpers add no locking.
#pragma once

#include "brevane/net/wire/request.h"

#include <optional>
#include <string>
#include <string_view>

namespace serve::api {

using brevane::net::ordered_json;
using brevane::net::Request;

// The request id stored by the pipeline, or "" when none is stored.
std::string _rid(const Request& request);

// The request's event-extra map, created (and kept) when the pipeline did
// not prepare one, so later calls within the request return the same map.
ordered_json& _event_extra(Request& request);

// A validated parameter by wire name: text, or nothing when null or absent.
std::optional<std::string> optional_text_param(const Request& request, std::string_view name);
// A validated parameter that the route declares with a default or as required.
const ordered_json& param(const Request& request, std::string_view name);
std::string text_param(const Request& request, std::string_view name);

}  // namespace serve::api
