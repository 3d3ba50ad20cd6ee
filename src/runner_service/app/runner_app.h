// The live runner ("ZURAZA Local Runner" 0.5.0): the HTTP application that
// runs agent scripts against ZURAZA in worker children, one at a time, with
// its process state (the run supervisor, the job lock, the idle clock and
// watchdog), its request pipeline, its error body and its route table.
//
//   RunnerService runner(options);                // one per process
//   brevane::net::InProcessClient client(runner.app());   // runs start_runner_service()
//   client.get("/healthz").json()["zuraza_reachable"]
//
// Pipeline, for every request: ids from X-Request-ID / X-Session-ID, the
// loopback Host/Origin guard (when bound to loopback), the idle stamp
// (every path but exactly "/healthz"), the route's token guard, the route,
// one event line in runner_events.jsonl, and both ids echoed. HTTP errors of
// the runner's own code answer the runner error body {ok, request_id,
// error {code, message}, summary {}}; the HTTP layer's own errors (unknown
// path, wrong method, setup/reset body validation) answer {"detail": ...}.
// GET /openapi.json publishes the description of these routes
// (runner_description.h).
//
// Thread safety: the App serves many requests at once, each on its own
// connection thread. The service must outlive every server or client using
// its App.
#pragma once

#include "brevane/net/app/app.h"
#include "runner_service/app/gateway.h"
#include "runner_service/app/health_probe.h"
#include "runner_service/app/idle_watch.h"
#include "runner_service/config/config.h"
#include "runner_service/supervisor/supervisor.h"
#include "serve/foundation/events.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace runner_service::app {

inline constexpr const char* APP_TITLE = "ZURAZA Local Runner";
inline constexpr const char* APP_VERSION = "0.5.0";
// <LOG_DIR>/runner_events.jsonl.
inline constexpr const char* EVENT_SERVICE = "runner";
// An expression introspection runs in a worker child with this time limit.
inline constexpr std::int64_t INTROSPECT_TIMEOUT_S = 30;

using brevane::net::Request;
using brevane::net::Response;

// Runs one job object (a run or an introspection) in a worker child with a
// time limit in seconds; the job outcome.
using ChildJobRunner = std::function<ordered_json(const ordered_json& job, std::int64_t timeout_s)>;

// The runner's outside world, handed in whole.
struct RunnerOptions {
  config::Settings settings{};
  std::shared_ptr<ZurazaGateway> zuraza{};
  supervisor::JobRunner job_runner{};
  ChildJobRunner child_job_runner{};
  // Ends the worker children running now (the job worker holds them).
  std::function<void()> end_running_jobs{};
  serve::events::EventLog event_log{{}, false};
  // Refuse requests whose Host or Origin is not loopback.
  bool loopback_only = false;
  // The idle exit and the administrative shutdown.
  std::function<void(int)> exit_process{};
  // In the combined server: true while the other service is at work or has
  // not been idle for its own time limit.
  std::function<bool()> busy_elsewhere{};
  // The ZURAZA installation snapshot of the administration state.
  std::function<ordered_json()> install_snapshot{};
  // The confinement of worker children as probed at start-up ("sandbox" of
  // /healthz and /v1/admin/state; {"required", "complete", layers...}).
  ordered_json sandbox = nullptr;
};

// After a run, the application's state is read within this.
inline constexpr std::chrono::milliseconds STATE_READ_LIMIT{1000};

class RunnerService {
 public:
  explicit RunnerService(RunnerOptions options);
  RunnerService(const RunnerService&) = delete;
  RunnerService& operator=(const RunnerService&) = delete;

  // The application; its start-up hook calls start_runner_service().
  const brevane::net::App& app() const { return app_; }
  // Starts the idle watchdog once per service.
  void start_runner_service();
  // True while a run holds the execution slot or the job lock is held.
  bool busy() const;
  // True when the idle exit is on, nothing is busy and no counted request
  // came for longer than the idle timeout: by its own rule the runner would end.
  bool idle_past_its_limit() const;
  // Ends the worker children that run jobs now (the process is stopping and
  // its drain time is over); their runs are answered as ended.
  void end_running_jobs();

  const RunnerOptions& options() const { return options_; }
  supervisor::RunnerSupervisor& supervisor() { return supervisor_; }

 private:
  void add_routes();
  Response pipeline(Request& request, const brevane::net::Next& next);
  void guard(const Request& request) const;
  void log_request(const Request& request, int status, double duration_ms) const;
  void close_documents_on_idle();

  // Route handlers.
  brevane::net::HandlerResult healthz(Request& request);
  brevane::net::HandlerResult setup(Request& request);
  brevane::net::HandlerResult run(Request& request);
  brevane::net::HandlerResult reset(Request& request);
  brevane::net::HandlerResult introspect(Request& request);
  brevane::net::HandlerResult admin_state(Request& request);
  brevane::net::HandlerResult admin_clear_gencache(Request& request);
  brevane::net::HandlerResult admin_shutdown(Request& request);

  // Shared steps of the handlers.
  std::unique_ptr<ZurazaApplication> connect_or_503();
  ordered_json run_sync(const ordered_json& run_request);
  ordered_json introspect_expression(const ordered_json& introspect_request);
  ordered_json limits() const;
  // 503 when the confinement is required and a layer is missing.
  void require_sandbox() const;

  RunnerOptions options_;
  supervisor::RunnerSupervisor supervisor_;
  std::mutex job_lock_;
  std::atomic<bool> job_lock_held_{false};
  RunnerIdleClock idle_clock_;
  RunnerIdleWatchdog watchdog_;
  HealthProbe health_probe_;
  brevane::net::App app_;
};

// The runner error body as an answer with `status`.
Response runner_error(const Request& request, int status, const std::string& message);
// The machine code of an HTTP status in the runner error body.
std::string runner_error_code(int status);
// The error code of a job the runner could not start for a reason of its own
// environment (a full disk...): answered 503 with the runner error body and
// the cause, never counted as a crash.
inline constexpr const char* JOB_NOT_STARTED_CODE = "runner_service.JobNotStarted";

}  // namespace runner_service::app
