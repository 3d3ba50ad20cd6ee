/*
 * Gives access to entries of a request's JSON state, coping with those not set yet.
 */
#include "runner_service/app/request_state.h"

namespace runner_service::app {

std::string request_id_of(const brevane::net::Request& request) {
  auto it = request.state.find("request_id");
  return it != request.state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

brevane::net::ordered_json& event_extra(brevane::net::Request& request) {
  auto& extra = request.state["event_extra"];
  // On first use the lookup above has just inserted a null.
  if (!extra.is_object()) extra = brevane::net::ordered_json::object();
  return extra;
}

}  // namespace runner_service::app
