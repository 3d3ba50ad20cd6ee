// An HTTP answer as handlers build it and as the clients receive it, and the
// one writer of JSON bodies.
//
//   return json_response({{"ok", true}, {"version", "v1"}});        // 200
//   Response r = json_response(payload, 503);
//   r.background.push_back([] { end_process(); });  // after the answer is sent
//
// JSON bodies are written compactly (",", ":"), with non-ASCII characters as
// themselves and Python's float forms, the way the services' framework
// writes its JSON answers. A plain value type.
#pragma once

#include "brevane/net/wire/headers.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::net {

using ordered_json = nlohmann::ordered_json;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Tasks run in order on the request's thread once the request has ended:
  // after the answer was sent (or the client went away); in the in-process
  // client, before the call returns. Their exceptions are logged and dropped.
  std::vector<std::function<void()>> background;

  // The body parsed as JSON; throws nlohmann::json::parse_error when it is not.
  ordered_json json() const;
};

// The JSON text of every JSON answer body.
std::string json_body_text(const ordered_json& value);

// Runs tasks in order; a failing task is reported on standard error under
// `owner` and the rest still run.
void run_background_tasks(std::vector<std::function<void()>>& tasks, std::string_view owner);

// Content-Type "application/json".
Response json_response(const ordered_json& body, int status = 200);
// The same answer for a body that is JSON text already.
Response json_text_response(std::string text, int status = 200);
// Content-Type "text/plain; charset=utf-8".
Response text_response(std::string text, int status = 200);

}  // namespace brevane::net
