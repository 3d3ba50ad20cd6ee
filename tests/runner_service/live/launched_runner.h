// The real runtime serving the live runner (or the combined server) in an
// application folder of its own, with the ZURAZA simulator, and small
// helpers for its answers. The folder's simulator is stopped at the end.
#pragma once

#include "brevane/net/client/http_client.h"
#include "runner_service/com/client.h"
#include "serve/http/launched_service.h"

#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace runner_service::testing {

using nlohmann::ordered_json;
using serve::api::testing::LaunchedService;
using serve::api::testing::read_all_file;
namespace fs = std::filesystem;

class LaunchedRunner : public LaunchedService {
 public:
  using LaunchedService::LaunchedService;
  ~LaunchedRunner() {
    try {
      com::stop_simulator(com::endpoint_for(app_dir()));
    } catch (const std::exception&) {
      // Nothing runs there any more.
    }
  }
};

inline LaunchedService::Options runner_options(std::map<std::string, std::string> env = {},
                                               std::vector<std::string> args = {"runner", "--port", "0"},
                                               std::string entry = "runner") {
  env.emplace("ZURAZA_IDLE_TIMEOUT", "0");
  env.emplace("ZURAZA_BIN", (fs::path(BREVANE_SOURCE_DIR) / "data" / "bin").string());
  return {.with_knowledge_base = true, .env = std::move(env), .args = std::move(args), .entry = std::move(entry),
          .with_runtime_link = true};
}

// The token a runner made itself, from the service's discovery entry `entry`.
inline std::string published_token(const LaunchedService& service, const std::string& entry) {
  return service.services()[entry].value("token", std::string());
}

inline std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}


// An HTTP client that sends a runner's token with every request (unless the
// request names its own).
class RunnerHttp {
 public:
  RunnerHttp(std::string token, brevane::net::HttpClientOptions options = {.timeout_s = 60})
      : token_(std::move(token)), http_(options) {}
  // The token the service's runner published, or ZURAZA_RUNNER_TOKEN as the test set it.
  explicit RunnerHttp(const LaunchedService& service, brevane::net::HttpClientOptions options = {.timeout_s = 60},
                      const std::string& entry = "runner")
      : RunnerHttp(published_token(service, entry), options) {}

  brevane::net::Response get(const std::string& url, const brevane::net::Headers& headers = {}) {
    return http_.get(url, with_token(headers));
  }
  brevane::net::Response post(const std::string& url, std::string_view body, const brevane::net::Headers& headers = {}) {
    return http_.post(url, body, with_token(headers));
  }
  brevane::net::Response post_json(const std::string& url, const ordered_json& body,
                                   const brevane::net::Headers& headers = {}) {
    return http_.post_json(url, body, with_token(headers));
  }

 private:
  brevane::net::Headers with_token(brevane::net::Headers headers) const {
    if (!headers.get("X-Runner-Token") && !token_.empty()) headers.set("X-Runner-Token", token_);
    return headers;
  }
  std::string token_;
  brevane::net::HttpClient http_;
};

// Kills `count` worker children that run jobs of `app_dir`, one after the
// other as they come, waiting at most `timeout` for each.
inline void kill_workers(const fs::path& app_dir, int count, std::chrono::milliseconds timeout) {
  const std::string jobs = (fs::canonical(app_dir) / ".tmp" / "jobs" / "job_").string();
  std::set<std::string> killed;
  for (int i = 0; i < count; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const std::string cwd = fs::read_symlink(entry.path() / "cwd", error).string();
        const std::string pid = entry.path().filename().string();
        if (error || cwd.rfind(jobs, 0) != 0 || killed.count(pid)) continue;
        ::kill(std::stoi(pid), SIGKILL);
        killed.insert(pid);
        found = true;
        break;
      }
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// POST /v1/run with a JSON body; the answer's JSON.
inline ordered_json run_script(RunnerHttp& http, const std::string& url, ordered_json body) {
  return http.post_json(url + "/v1/run", body).json();
}

}  // namespace runner_service::testing
