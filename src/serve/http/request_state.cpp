/*
 * Reads the JSON objects `state` and `params` of a request. _rid and optional_text_param treat a
 * missing or non-text value as absent, while param and text_param throw std::logic_error, because
 * there the handler and the route declaration disagree.
 */
#include "serve/http/request_state.h"

#include <stdexcept>

namespace serve::api {

std::string _rid(const Request& request) {
  auto it = request.state.find("request_id");
  if (it == request.state.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

ordered_json& _event_extra(Request& request) {
  // operator[] inserts null for a missing key; the next line turns that, or any other non-object,
  // into an empty object.
  ordered_json& extra = request.state["event_extra"];
  if (!extra.is_object()) extra = ordered_json::object();
  return extra;
}

std::optional<std::string> optional_text_param(const Request& request, std::string_view name) {
  auto it = request.params.find(std::string(name));
  if (it == request.params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The reference points into request.params, so it must not outlive the request or a change to its
// parameters.
const ordered_json& param(const Request& request, std::string_view name) {
  auto it = request.params.find(std::string(name));
  if (it == request.params.end()) throw std::logic_error("route declares no parameter " + std::string(name));
  return *it;
}

std::string text_param(const Request& request, std::string_view name) {
  const ordered_json& value = param(request, name);
  if (!value.is_string()) throw std::logic_error("parameter " + std::string(name) + " is not text");
  return value.get<std::string>();
}

}  // namespace serve::api
