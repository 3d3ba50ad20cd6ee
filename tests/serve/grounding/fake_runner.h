// A stand-in for the live runner's introspection endpoint on 127.0.0.1: it
// answers POST /v1/introspect with whatever the test set (members, an empty
// list, an error status, a body that is not JSON, a redirect), optionally
// after a delay, and records every request it saw, on any path.
//
//   FakeRunner runner;
//   runner.answer(200, R"({"ok": true, "members": [{"name": "Count"}]})");
//   introspect_members_via_runner("IDocuments", runner.url(), "tok");
//   runner.requests()[0].headers.get("X-Runner-Token")   // "tok"
#pragma once

#include "brevane/net/app/app.h"
#include "brevane/net/server/server.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace grounding_testing {

class FakeRunner {
 public:
  struct Seen {
    std::string method;
    std::string path;
    brevane::net::Headers headers;
    std::string body;
  };

  FakeRunner() {
    app_.add_middleware([this](brevane::net::Request& req, const brevane::net::Next& next) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.path, req.headers, req.body()});
      }
      return next(req);
    });
    app_.post("/v1/introspect", [this](brevane::net::Request&) -> brevane::net::HandlerResult {
      brevane::net::Response response;
      std::chrono::milliseconds delay{};
      {
        std::lock_guard lock(mutex_);
        response = response_;
        delay = delay_;
      }
      std::this_thread::sleep_for(delay);
      return response;
    });
    app_.post("/elsewhere/v1/introspect", [](brevane::net::Request&) -> brevane::net::HandlerResult {
      brevane::net::Response response;
      response.headers.add("Content-Type", "application/json");
      response.body = R"({"members": [{"name": "Leaked"}]})";
      return response;
    });
    server_.start("127.0.0.1", 0);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // The next answers of /v1/introspect.
  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mutex_);
    response_ = {};
    response_.status = status;
    response_.headers.add("Content-Type", std::move(content_type));
    response_.body = std::move(body);
  }
  void redirect_to(const std::string& location) {
    std::lock_guard lock(mutex_);
    response_ = {};
    response_.status = 307;
    response_.headers.add("Location", location);
  }
  void delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  brevane::net::Response response_;
  std::chrono::milliseconds delay_{0};
  std::vector<Seen> seen_;
  brevane::net::App app_{"fake runner", "0"};
  brevane::net::Server server_{app_};
};

// A loopback URL on which nothing listens.
inline std::string refused_url() {
  auto socket = brevane::net::ListenSocket::bind_tcp4("127.0.0.1", 0);
  const auto port = socket.port();
  socket.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace grounding_testing
