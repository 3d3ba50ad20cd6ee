/*
 * Shared steps of the route handlers: key checks, the head of an answer, feedback text and timing,
 * built from their arguments without state kept here.
 */
#include "serve/http/route_support.h"

#include "serve/http/key_check.h"
#include "serve/http/safe_number.h"

namespace serve::api {

void authorize(ContextService& service, const Request& request, std::string_view usage_key) {
  // The result is not looked at, so a refusal has to leave by exception, and a refused request is
  // then not counted.
  _auth(service.options().api_key, optional_text_param(request, API_KEY_HEADER));
  service.usage()._meter(usage_key);
}

void authorize_admin(ContextService& service, const Request& request) {
  _admin_auth(service.options().admin_token, optional_text_param(request, ADMIN_TOKEN_HEADER));
}

ordered_json answer_head(const Request& request) {
  return {{"ok", true}, {"version", "v1"}, {"request_id", _rid(request)}};
}

std::string not_found_feedback(std::string_view prefix, std::string_view name,
                               const std::vector<std::string>& suggestions) {
  std::string text = std::string(prefix) + std::string(name);
  if (!suggestions.empty()) {
    text += "\nDid you mean:";
    for (const auto& s : suggestions) text += "\n  - " + s;
  }
  return text;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  return round_to(elapsed.count(), 1);
}

ordered_json text_list(const std::vector<std::string>& texts) {
  // Starting from array() makes an empty list come out as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace serve::api
