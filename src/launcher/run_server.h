// The server launcher (`serve.run_server`): binds a TCP socket itself,
// publishes the service's URL in the discovery file services.json (and
// publishes it again whenever the file loses it, publication.h), serves
// until stopped, then withdraws its entries.
//
//   brevane-runtime serve.run_server context --host 127.0.0.1 --port 0 --app-dir /srv/app
//
// Kinds: `context` serves the context service, `runner` the live runner,
// `combined` both in one process (runner_kinds.h). On a host that is not
// loopback a runner kind needs ZURAZA_RUNNER_TOKEN and a context kind
// ZURAZA_API_KEY. Without ZURAZA_RUNNER_TOKEN a runner makes its own token
// and publishes it as "token" in its entries. Every kind's administrative
// routes need an admin token: ZURAZA_ADMIN_TOKEN, else one published as
// "admin_token" (admin_token.h). Once the settings are read, the
// tokens leave the process's environment (process_secrets.h). Usage errors end the
// process with status 2 and the usage text on standard error; a start-up
// that fails (no knowledge base) withdraws the entries and ends with status 1.
//
// Runs on the main thread, once per process (it installs the process's
// SIGINT/SIGTERM handling while serving).
#pragma once

#include "brevane/net/server/server.h"
#include "brevane/runtime/portable_entry.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher::run_server {

// The kinds in the order the command line offers them.
inline constexpr const char* KINDS[] = {"combined", "context", "runner"};

struct LaunchOptions {
  std::string kind;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> app_dir;
};

// The server limits of every kind, with the service's body limit.
brevane::net::ServerLimits launcher_limits(std::int64_t max_body_bytes);

// The idle exit and the admin shutdown of a served service: a draining stop
// of the server with the status kept, so answers in flight are sent and the
// launcher withdraws its discovery entries. Lives as long as the serving.
class DrainingExit {
 public:
  explicit DrainingExit(brevane::net::StopSignals& signals) : signals_(signals) {}
  // What the service calls in place of ending the process.
  std::function<void(int)> callback() {
    return [this](int status) {
      status_ = status;
      signals_.request_stop();
    };
  }
  int status() const { return status_; }

 private:
  brevane::net::StopSignals& signals_;
  std::atomic<int> status_{0};
};

// Parses the arguments that follow the component name. Throws
// brevane::runtime::ExitRequest: status 2 with the usage and the error for a
// usage error, status 0 with the help text for -h/--help.
LaunchOptions parse_arguments(const std::vector<std::string>& args);

// "http://" + host exactly as given + ":" + port.
std::string _base_url(const std::string& host, std::uint16_t port);

// The discovery entries of a kind: name -> {url, pid, transport[, mode]
// [, token][, admin_token]}; the entries that run code ("runner",
// "combined") carry `token` when given (a token the runner made itself),
// every entry carries `admin_token` when given (one not configured).
nlohmann::ordered_json _entries(const std::string& kind, const std::string& base_url,
                                const std::optional<std::string>& token = std::nullopt,
                                const std::optional<std::string>& admin_token = std::nullopt);

// A kind that serves the context service ("context", "combined") bound to a
// host that is not loopback needs ZURAZA_API_KEY: throws
// brevane::runtime::ExitRequest(1, reason) otherwise.
void check_context_exposure(const std::string& kind, const std::string& host);

// Binds, publishes, serves until SIGINT/SIGTERM, withdraws. Returns the exit
// status: 0 after a normal stop, 1 when the service's start-up failed.
// Bind and discovery-file errors are thrown before anything is published.
int run(const LaunchOptions& options);

// The component's main: parses brevane::runtime::process_argv().
brevane::portable_entry::ComponentResult main();

}  // namespace launcher::run_server
