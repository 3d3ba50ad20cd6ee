// What the runner's pipeline attached to a request: its id and the extra
// fields of its event line.
//
//   _rid(req)                      // "req_..." or "" when not prepared
//   _event_extra(req)["risk"] = "read";
#pragma once

#include "brevane/net/wire/request.h"

#include <string>

namespace runner_service::app {

std::string _rid(const brevane::net::Request& request);
brevane::net::ordered_json& _event_extra(brevane::net::Request& request);

}  // namespace runner_service::app
