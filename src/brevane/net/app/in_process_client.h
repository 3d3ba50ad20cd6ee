// Calls an App directly, without a socket: the request takes the same path
// through the App (middleware, exception handlers, routing, mounts) as one
// that the server received, and is built by the same target parsing.
//
//   InProcessClient client(app);          // runs the App's start-up hooks
//   Response r = client.get("/healthz");
//   r.json()["ok"]
//
// Differences from a served request: the body is never withheld (no server
// body limit), and the answer's background tasks run before the call returns.
// One client per thread; the App itself may be shared.
#pragma once

#include "brevane/net/app/app.h"

#include <string>
#include <string_view>

namespace brevane::net {

class InProcessClient {
 public:
  // Runs app.startup(); a failing hook's exception passes to the caller.
  explicit InProcessClient(const App& app);

  // `target` is a path with an optional query, e.g. "/v1/search?q=a%20b".
  // A body, or a POST, PUT or PATCH, gets a content-length header unless
  // `headers` already has one.
  Response request(std::string method, std::string_view target, Headers headers = {}, std::string body = {});
  Response get(std::string_view target, Headers headers = {});
  Response post(std::string_view target, std::string body, std::string content_type, Headers headers = {});
  // Body written by json_body_text, content-type "application/json".
  Response post_json(std::string_view target, const ordered_json& body, Headers headers = {});

 private:
  const App& app_;
};

}  // namespace brevane::net
