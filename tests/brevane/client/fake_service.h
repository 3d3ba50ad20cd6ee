// A scripted stand-in for either service on 127.0.0.1: every request is
// logged and answered by the responder registered for its method and
// decoded path (404 JSON envelope otherwise). Responders may be changed
// while it serves. Header-only test support for the client tests.
#pragma once

#include "brevane/client/client.h"
#include "brevane/net/app/app.h"
#include "brevane/net/server/server.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevane::client::testing {

struct Seen {
  std::string method;
  std::string path;
  std::string query_string;
  net::Headers headers;
  std::string body;
};

// Gets the request and how often its method and path were asked, from 1.
using Responder = std::function<net::Response(const net::Request&, int call)>;

class FakeService {
 public:
  FakeService() {
    app_.add_middleware([this](net::Request& request, const net::Next&) { return answer(request); });
    server_.start("127.0.0.1", 0);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  void on(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard lock(mutex_);
    responders_[method + " " + path] = std::move(responder);
  }
  void on_json(const std::string& method, const std::string& path, Json body, int status = 200) {
    on(method, path, [body, status](const net::Request&, int) { return net::json_response(body, status); });
  }
  void on_text(const std::string& method, const std::string& path, std::string text, int status) {
    on(method, path, [text, status](const net::Request&, int) { return net::text_response(text, status); });
  }

  std::vector<Seen> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<Seen> seen(const std::string& method, const std::string& path) const {
    std::vector<Seen> matching;
    for (const auto& entry : log()) {
      if (entry.method == method && entry.path == path) matching.push_back(entry);
    }
    return matching;
  }

 private:
  net::Response answer(net::Request& request) {
    Responder responder;
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      log_.push_back({request.method, request.path, request.query_string, request.headers, request.body()});
      const std::string key = request.method + " " + request.path;
      call = ++calls_[key];
      if (auto found = responders_.find(key); found != responders_.end()) responder = found->second;
    }
    if (!responder) {
      return net::json_response({{"ok", false}, {"error", {{"code", "not_found"}, {"message", "no fake route"}}}}, 404);
    }
    return responder(request, call);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Responder> responders_;
  std::map<std::string, int> calls_;
  std::vector<Seen> log_;
  net::App app_{"fake", "0"};
  net::Server server_{app_};
};

// An address where nothing listens: the port of a socket bound and closed.
inline std::string refused_url() {
  auto socket = net::ListenSocket::bind_tcp4("127.0.0.1", 0);
  const auto port = socket.port();
  socket.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

// What a test's client did to the outside world.
struct EnvLog {
  std::vector<bool> starts;           // start_runner of each autostart
  std::vector<double> pauses;         // seconds of each sleep
  std::string hosted_after_start;     // what resolution answers afterwards
  std::string runner_after_start;
};

inline ClientEnv test_env(EnvLog& log, double now = 1000.0) {
  return {
      .start_services =
          [&log](const config::Config&, bool start_runner) {
            log.starts.push_back(start_runner);
            return StartWatch{};
          },
      .resolve =
          [&log](const Text&) {
            config::Resolved fresh;
            if (!log.hosted_after_start.empty()) {
              fresh.config.hosted_url = log.hosted_after_start;
              fresh.origins.hosted_url = config::Origin::discovery;
            }
            if (!log.runner_after_start.empty()) {
              fresh.config.runner_url = log.runner_after_start;
              fresh.origins.runner_url = config::Origin::discovery;
            }
            return fresh;
          },
      .sleep = [&log](std::chrono::duration<double> d) { log.pauses.push_back(d.count()); },
      .now = [now] { return now; },
      .health_wait_s = 5.0,
  };
}

inline std::shared_ptr<config::Config> settings(const std::string& hosted, const std::string& runner) {
  auto config = std::make_shared<config::Config>();
  config->hosted_url = hosted;
  config->runner_url = runner;
  return config;
}

}  // namespace brevane::client::testing
