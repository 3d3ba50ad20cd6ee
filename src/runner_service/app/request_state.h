// What the runner's pipeline attached to a request: its id and the extra
// fields of its event line.
//
//   request_id_of(req)             // "req_..." or "" when not prepared
//   event_extra(req)["risk"] = "read";
#pragma once

#include "brevane/net/wire/request.h"

#include <string>

namespace runner_service::app {

std::string request_id_of(const brevane::net::Request& request);
brevane::net::ordered_json& event_extra(brevane::net::Request& request);

}  // namespace runner_service::app
