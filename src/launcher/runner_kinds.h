// The launcher's runner kinds: the live runner alone (`runner`) and the
// combined server (`combined`: the context service under /ctx, the runner
// under /run, and a constant /healthz and /openapi.json of its own, in one
// process).
//
//   check_runner_exposure("runner", "0.0.0.0");   // ExitRequest 1 without a runner token
//   serve_runner(host, socket, base_url, stop_signals, runner_token());
//
// In the combined server each idle watchdog counts only its own service's
// requests and waits while the other service is at work or has been used
// within its own idle time limit, so the process ends on idleness only when
// both halves are idle (and never cuts off a run or a verification in
// flight). For the launcher's main
// thread only.
#pragma once

#include "brevane/net/app/app.h"
#include "brevane/net/server/server.h"

#include <string>

namespace launcher::run_server {

inline constexpr const char* COMBINED_TITLE = "Brevane Combined API";
inline constexpr const char* COMBINED_VERSION = "0.5.0";

// A runner kind ("runner", "combined") bound to a host that is not loopback
// needs ZURAZA_RUNNER_TOKEN: throws brevane::runtime::ExitRequest(1, reason)
// otherwise. Any other kind passes.
void check_runner_exposure(const std::string& kind, const std::string& host);

// The token a runner kind's runs need: ZURAZA_RUNNER_TOKEN when set, else
// one made now (serve::ids::new_secret_token), which the launcher publishes
// in the runner's discovery entries. `made` tells which.
struct RunnerToken {
  std::string value;
  bool made = false;
};
RunnerToken runner_token();

// The combined server's own health answer.
brevane::net::ordered_json combined_health();
// The combined server's own description (GET /openapi.json): its own
// routes, and the two mounts with where their descriptions are.
brevane::net::ordered_json combined_description(const brevane::net::App& app);

// Serve until a stop signal, runs guarded by `token`, the administrative
// routes by `admin_token` (empty: refused); 1 when start-up fails.
int serve_runner(const std::string& host, const brevane::net::ListenSocket& socket, const std::string& base_url,
                 brevane::net::StopSignals& stop_signals, const RunnerToken& token, const std::string& admin_token);
int serve_combined(const std::string& host, const brevane::net::ListenSocket& socket, const std::string& base_url,
                   brevane::net::StopSignals& stop_signals, const RunnerToken& token, const std::string& admin_token);

}  // namespace launcher::run_server
