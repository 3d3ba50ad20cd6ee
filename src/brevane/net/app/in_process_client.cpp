/*
 * Each call builds a Request from loose parts, hands it to the App and finishes the answer's
 * background work before returning. The shorthand calls all narrow down to request, so the
 * content-length rule and the background step live in one place.
 */
#include "brevane/net/app/in_process_client.h"

namespace brevane::net {

InProcessClient::InProcessClient(const App& app) : app_(app) { app_.startup(); }

Response InProcessClient::request(std::string method, std::string_view target, Headers headers, std::string body) {
  bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // The size has to be read here, because the next statement moves the body away.
  if (sends_body && !headers.contains("content-length")) headers.add("content-length", std::to_string(body.size()));
  Request request = Request::make(std::move(method), target, std::move(headers), std::move(body));
  Response response = app_.handle(request);
  // Clearing the list afterwards keeps a caller who passes the Response on from running the same
  // tasks again.
  run_background_tasks(response.background, app_.title());
  response.background.clear();
  return response;
}

Response InProcessClient::get(std::string_view target, Headers headers) {
  return request("GET", target, std::move(headers));
}

Response InProcessClient::post(std::string_view target, std::string body, std::string content_type, Headers headers) {
  if (!headers.contains("content-type")) headers.add("content-type", std::move(content_type));
  return request("POST", target, std::move(headers), std::move(body));
}

Response InProcessClient::post_json(std::string_view target, const ordered_json& body, Headers headers) {
  return post(target, json_body_text(body), "application/json", std::move(headers));
}

}  // namespace brevane::net
