/*
 * Builds the live runner, alone or mounted beside the context service, and serves it on a socket
 * the caller has already opened. Both serve functions first create a DrainingExit, give its
 * callback to the services as their way to end the process, and hand the finished App to
 * serve_app, which starts the server, blocks until a stop and returns the exit's status. In the
 * combined case one object owns both services, and each service's busy_elsewhere callback reads
 * the other's idle state. Neither serve function checks the host's exposure, so
 * check_runner_exposure has to be called before them.
 */
#include "launcher/runner_kinds.h"

#include "brevane/net/app/loopback_guard.h"
#include "brevane/net/app/openapi.h"
#include "brevane/runtime/exit_request.h"
#include "runner_service/app/runner_app.h"
#include "runner_service/config/config.h"
#include "runner_service/live/live_runner.h"
#include "serve/foundation/errors.h"
#include "serve/foundation/ids.h"
#include "serve/http/api.h"
#include "launcher/run_server.h"

#include <algorithm>
#include <iostream>

namespace launcher::run_server {

namespace {

constexpr const char* PROG = "serve.run_server";

// A JSON body may spell each code byte as a six-byte escape; the handler,
// not the server, answers a script over the code limit.
std::int64_t runner_body_limit(std::int64_t max_code_bytes) {
  // Six times the code limit, plus 1 MiB for the rest of the body: a limit of 1000 bytes gives
  // 6000 + 1048576 = 1054576. A negative limit counts as 0 and leaves the 1 MiB.
  return std::max<std::int64_t>(0, max_code_bytes) * 6 + (1 << 20);
}

// Both tokens are overwritten after live_options has filled the settings, so the values the
// launcher resolved win. Without this a token made by runner_token would never reach the runner,
// as the settings do not hold it.
runner_service::app::RunnerOptions runner_options(const std::string& host, std::function<bool()> busy_elsewhere,
                                                  std::function<void(int)> exit_process, const RunnerToken& token,
                                                  const std::string& admin_token) {
  auto options = runner_service::live::live_options({.loopback_only = brevane::net::is_loopback_bind_address(host),
                                                     .exit_process = std::move(exit_process),
                                                     .busy_elsewhere = std::move(busy_elsewhere)});
  options.settings.RUNNER_TOKEN = token.value;
  options.settings.ADMIN_TOKEN = admin_token;
  return options;
}

// Serves until stopped; a stop whose drain time runs out ends the runs
// still going, which are then answered.
int serve_app(const brevane::net::App& app, std::int64_t max_body_bytes, const brevane::net::ListenSocket& socket,
              const std::string& what, const std::string& base_url, brevane::net::StopSignals& stop_signals,
              const DrainingExit& exit, runner_service::app::RunnerService& runner) {
  brevane::net::Server server(app, launcher_limits(max_body_bytes));
  // Registered before start, so the hook is in place before a request can run. The reference stays
  // valid because the caller owns the runner and the server is local to this function.
  server.on_drain_overdue([&runner] { runner.end_running_jobs(); });
  try {
    server.start(socket);
  } catch (const serve::errors::ApiError& e) {
    std::cerr << PROG << ": start-up failed: " << e.message() << std::endl;
    return 1;
  }
  // Printed only once start has returned, so a process waiting for this line can connect;
  // std::endl flushes it even when stdout is a pipe.
  std::cout << what << " running on " << base_url << " (press Ctrl+C to stop)" << std::endl;
  stop_signals.serve(server);
  return exit.status();
}

// A route of the combined server's own that, bound to loopback, refuses a
// foreign Host or Origin (a page on a name rebound to 127.0.0.1, another
// site's script) as the mounted services do; it needs no token.
brevane::net::Handler loopback_guarded(bool loopback_only, brevane::net::Handler handler) {
  // Decided once, when the route is built; on other bindings the handler goes back unwrapped and
  // requests pay for no check.
  if (!loopback_only) return handler;
  return [handler = std::move(handler)](brevane::net::Request& request) {
    if (auto refusal = brevane::net::loopback_refusal(request)) {
      throw brevane::net::HandlerError(refusal->status, refusal->reason);
    }
    return handler(request);
  };
}

// The context service and the runner mounted in one App. The process ends
// on idleness only when both halves are idle by their own rules: each
// half's watchdog waits while the other is at work or was used within its
// own time limit.
class CombinedServer {
 public:
  // context_ is built before runner_, yet its options capture `this` to read runner_ later, so
  // busy_elsewhere must not be called until both members exist. The captured `this` also means the
  // object must stay at its address. exit_process is copied into both services; moving it in the
  // first initializer would leave the second without it.
  CombinedServer(const std::string& host, std::function<void(int)> exit_process, const RunnerToken& token,
                 const std::string& admin_token)
      : context_(context_options(host, exit_process, admin_token)),
        runner_(runner_options(host, [this] { return !context_idle_past_its_limit(); }, exit_process, token,
                               admin_token)),
        app_(COMBINED_TITLE, COMBINED_VERSION) {
    const bool loopback_only = brevane::net::is_loopback_bind_address(host);
    app_.get("/healthz", loopback_guarded(loopback_only, [](brevane::net::Request&) { return combined_health(); }),
             {.name = "healthz"});
    app_.get("/openapi.json",
             loopback_guarded(loopback_only, [this](brevane::net::Request&) { return combined_description(app_); }),
             {.name = "openapi", .responses = {{200, {"This description of the combined server"}}}});
    app_.mount("/ctx", context_.app());
    app_.mount("/run", runner_.app());
    // Mounted Apps get no start-up of their own.
    app_.add_startup_hook([this] {
      // Both services are fully built by now, so their watchdogs can call each other's
      // busy_elsewhere.
      context_.start_context_service();
      runner_.start_runner_service();
    });
  }
  const brevane::net::App& app() const { return app_; }
  runner_service::app::RunnerService& runner() { return runner_; }
  std::int64_t max_body_bytes() const {
    // One server reads the bodies for both mounts, so it takes the larger limit; the smaller would
    // turn away requests that the other service accepts.
    return std::max(context_.options().max_body_bytes, runner_body_limit(runner_.options().settings.MAX_CODE_BYTES));
  }

 private:
  serve::api::ServiceOptions context_options(const std::string& host, std::function<void(int)> exit_process,
                                             const std::string& admin_token) {
    serve::api::ServiceOptions options = serve::api::ServiceOptions::from_settings();
    options.loopback_only = brevane::net::is_loopback_bind_address(host);
    options.admin_token = admin_token;
    options.exit_process = std::move(exit_process);
    options.busy_elsewhere = [this] { return !runner_.idle_past_its_limit(); };
    return options;
  }

  // Tells the runner's watchdog whether this half would let the process end. With a limit of 900
  // s, a last use 600 s ago gives false, which the runner sees as busy. A limit of 0 or less also
  // gives false, so the runner is then held back at every check.
  bool context_idle_past_its_limit() const {
    const std::int64_t limit = context_.options().idle_timeout_s;
    return limit > 0 && context_.idle_clock().idle_for_longer_than(limit, std::chrono::steady_clock::now());
  }

  // app_ is declared last so that it is destroyed first, since its start-up hook and mounts use
  // the two services.
  serve::api::ContextService context_;
  runner_service::app::RunnerService runner_;
  brevane::net::App app_;
};

}  // namespace

// Only the exact kind "context" passes by name; any other string goes on to the host and token
// checks. Just the configured token counts here, so one made by runner_token does not open a
// non-loopback host.
void check_runner_exposure(const std::string& kind, const std::string& host) {
  if (kind == "context" || brevane::net::is_loopback_bind_address(host)) return;
  if (runner_service::config::token_required(runner_service::config::settings().RUNNER_TOKEN)) return;
  throw brevane::runtime::ExitRequest(1, std::string(PROG) + ": refusing to serve the live runner on the non-loopback host " +
                                             host + " without ZURAZA_RUNNER_TOKEN; set a runner token or bind 127.0.0.1");
}

// Without a configured token each call makes a different one, so the caller must keep a single
// result for both serving and publishing.
RunnerToken runner_token() {
  const auto& configured = runner_service::config::settings().RUNNER_TOKEN;
  if (runner_service::config::token_required(configured)) return {*configured, false};
  return {serve::ids::new_secret_token(), true};
}

brevane::net::ordered_json combined_description(const brevane::net::App& app) {
  brevane::net::ordered_json doc = brevane::net::openapi_description(app);
  doc["info"]["description"] =
      "One process serving two services: the context service under /ctx (described by /ctx/openapi.json) and the "
      "live runner under /run (described by /run/openapi.json). The routes below are the server's own.";
  for (auto& [path, operations] : doc["paths"].items()) {
    for (auto& [method, op] : operations.items()) {
      // In OpenAPI an empty security list marks an operation as needing no credentials, even if
      // the document sets a general requirement.
      op["security"] = brevane::net::ordered_json::array();
      op["responses"]["431"] = {{"description", "Request line and headers over the server's limit"}};
    }
  }
  doc["servers"] = brevane::net::openapi_servers("");
  // OpenAPI allows additional top-level keys only with the "x-" prefix.
  doc["x-mounts"] = {{{"path", "/ctx"}, {"service", "context"}, {"openapi", "/ctx/openapi.json"}},
                     {{"path", "/run"}, {"service", "runner"}, {"openapi", "/run/openapi.json"}}};
  return doc;
}

brevane::net::ordered_json combined_health() {
  return {{"ok", true}, {"version", "v1"}, {"mode", "combined"}, {"context_mount", "/ctx"}, {"runner_mount", "/run"}};
}

int serve_runner(const std::string& host, const brevane::net::ListenSocket& socket, const std::string& base_url,
                 brevane::net::StopSignals& stop_signals, const RunnerToken& token, const std::string& admin_token) {
  // Declared before the runner, which holds its callback, so that the runner is destroyed while
  // the exit still exists. serve_combined keeps the same order.
  DrainingExit exit(stop_signals);
  runner_service::app::RunnerService runner(runner_options(host, {}, exit.callback(), token, admin_token));
  return serve_app(runner.app(), runner_body_limit(runner.options().settings.MAX_CODE_BYTES), socket, "live runner",
                   base_url, stop_signals, exit, runner);
}

int serve_combined(const std::string& host, const brevane::net::ListenSocket& socket, const std::string& base_url,
                   brevane::net::StopSignals& stop_signals, const RunnerToken& token, const std::string& admin_token) {
  DrainingExit exit(stop_signals);
  CombinedServer combined(host, exit.callback(), token, admin_token);
  return serve_app(combined.app(), combined.max_body_bytes(), socket, "combined service", base_url, stop_signals, exit,
                   combined.runner());
}

}  // namespace launcher::run_server
