/*
 * Wires the live runner's HTTP application together and passes its requests through one pipeline.
 * The constructor builds the members from the options, hooks the idle watchdog to the App's
 * start-up, installs the pipeline as middleware, maps exceptions to the runner error body and
 * registers the routes. A request gets its ids, meets the loopback check, stamps the idle clock,
 * meets its token guard and reaches its handler; refusals and answers leave through one lambda
 * that logs them and echoes the ids. The job lock flag and the supervisor together decide busy(),
 * which the watchdog and idle_past_its_limit() consult.
 */
#include "runner_service/app/runner_app.h"

#include "brevane/net/app/loopback_guard.h"
#include "brevane/net/app/request_ids.h"
#include "brevane/net/wire/http_error.h"
#include "runner_service/app/request_state.h"
#include "runner_service/app/runner_description.h"
#include "runner_service/app/security.h"
#include "runner_service/protocol/protocol.h"
#include "runner_service/worker/job_worker.h"
#include "serve/foundation/ids.h"

#include <chrono>

namespace runner_service::app {

namespace {

using brevane::net::HandlerError;
using brevane::net::HandlerResult;
using brevane::net::ResponseDoc;
using brevane::net::RouteSpec;

// Does not go through runner_error(), which derives the code from the status and would answer
// "zuraza_unavailable" for 503; a job that never started needs its own code in the same body
// shape.
Response job_not_started(const Request& request, const std::string& cause) {
  return brevane::net::json_response({{"ok", false},
                                      {"request_id", request_id_of(request)},
                                      {"error", {{"code", JOB_NOT_STARTED_CODE}, {"message", "job not started: " + cause}}},
                                      {"summary", ordered_json::object()}},
                                     503);
}

}  // namespace

std::string runner_error_code(int status) {
  // Statuses without a case fall back by class: 500 gives "internal_error", while 404 and anything
  // else below 500 give "invalid_request".
  switch (status) {
    case 401: return "unauthorized";
    case 409: return "runner_busy";
    case 413: return "payload_too_large";
    case 415: return "unsupported_media_type";
    case 422: return "invalid_request";
    case 503: return "zuraza_unavailable";
    default: return status >= 500 ? "internal_error" : "invalid_request";
  }
}

Response runner_error(const Request& request, int status, const std::string& message) {
  return brevane::net::json_response({{"ok", false},
                                      {"request_id", request_id_of(request)},
                                      {"error", {{"code", runner_error_code(status)}, {"message", message}}},
                                      {"summary", ordered_json::object()}},
                                     status);
}

// Members are built in the order the class declares them, so options_ comes first and the later
// initializers read it rather than the moved-from parameter. The watchdog takes idle_clock_, which
// is declared before it. The lambdas capture this, so the service must stay at its address while
// the App or the watchdog can call them.
RunnerService::RunnerService(RunnerOptions options)
    : options_(std::move(options)),
      supervisor_(options_.settings.CRASH_LOOP_MAX, options_.settings.CRASH_LOOP_WINDOW_S),
      watchdog_(
          idle_clock_, options_.settings.IDLE_TIMEOUT_S,
          [this] { return busy() || (options_.busy_elsewhere && options_.busy_elsewhere()); },
          [this] { close_documents_on_idle(); }, options_.exit_process),
      health_probe_(options_.zuraza),
      app_(APP_TITLE, APP_VERSION) {
  app_.add_startup_hook([this] { start_runner_service(); });
  app_.add_middleware([this](Request& request, const brevane::net::Next& next) { return pipeline(request, next); });
  app_.require_json_bodies();
  app_.add_exception_handler<HandlerError>(
      [](Request& request, const HandlerError& e) { return runner_error(request, e.status(), e.detail_text()); });
  // A job the runner's own environment kept from starting, for runs and expression introspection alike.
  app_.add_exception_handler<supervisor::RunNotStarted>(
      [](Request& request, const supervisor::RunNotStarted& e) { return job_not_started(request, e.what()); });
  app_.add_exception_handler<worker::JobNotStarted>(
      [](Request& request, const worker::JobNotStarted& e) { return job_not_started(request, e.what()); });
  add_routes();
}

void RunnerService::start_runner_service() { watchdog_.start(); }

bool RunnerService::idle_past_its_limit() const {
  const std::int64_t limit = options_.settings.IDLE_TIMEOUT_S;
  // A limit of 0 or less switches the idle exit off. The comparison is strict: with a limit of
  // 600, 600.0 idle seconds is not yet past it and 600.5 is. Work in the other service of a
  // combined server is not considered here, unlike in the watchdog's busy check.
  return limit > 0 && !busy() && idle_clock_.idle_seconds() > static_cast<double>(limit);
}

void RunnerService::end_running_jobs() {
  // Calling an empty std::function throws std::bad_function_call, so a service built without this
  // option does nothing here.
  if (options_.end_running_jobs) options_.end_running_jobs();
}

// Both halves are needed: expression introspection holds the job lock without leasing the
// supervisor's slot. The flag is a separate atomic because a std::mutex cannot be asked whether it
// is held.
bool RunnerService::busy() const { return job_lock_held_.load() || supervisor_.busy(); }

void RunnerService::close_documents_on_idle() {
  if (!options_.settings.CLOSE_ON_IDLE || !options_.zuraza) return;
  if (!options_.zuraza->com_available().available) return;
  options_.zuraza->connect()->close_all();
}

void RunnerService::guard(const Request& request) const {
  // Removes the mount prefix by length so that guard_of() sees the path below the mount: with
  // root_path "/run", "/run/v1/reset" becomes "/v1/reset". Capping the length at the path's own
  // size keeps substr() from throwing std::out_of_range when the path is shorter than the prefix.
  const std::string path = request.path.substr(std::min(request.root_path.size(), request.path.size()));
  switch (guard_of(request.method, path)) {
    case Guard::runner: return auth(options_.settings.RUNNER_TOKEN, request.header("X-Runner-Token"));
    case Guard::admin: return admin_auth(options_.settings.ADMIN_TOKEN, request.header("X-Admin-Token"));
    case Guard::none: return;
  }
}

void RunnerService::log_request(const Request& request, int status, double duration_ms) const {
  // operator[] on a const json needs the key to exist, hence the contains() test first. The
  // conditional yields a temporary, which the const reference keeps alive to the end of the
  // function.
  const ordered_json& extra = request.state.contains("event_extra") && request.state["event_extra"].is_object()
                                  ? request.state["event_extra"]
                                  : ordered_json::object();
  serve::events::EventFields fields;
  fields.request_id = request.state.value("request_id", "");
  fields.session_id = request.state.value("session_id", "");
  fields.job_id = brevane::net::state_text(extra, "job_id");
  fields.auth_required = config::token_required(options_.settings.RUNNER_TOKEN);
  // Handlers put "risk" into event_extra and it is logged under backend; an introspection, for
  // instance, arrives here as "read".
  fields.backend = brevane::net::state_text(extra, "risk");
  if (status >= 400) fields.error_code = std::to_string(status);
  fields.code_sha256 = brevane::net::state_text(extra, "code_sha256");
  if (auto it = extra.find("summary"); it != extra.end()) fields.summary = *it;
  options_.event_log.log_event(EVENT_SERVICE, request.path, status < 400 ? "ok" : "error", duration_ms, fields);
}

Response RunnerService::pipeline(Request& request, const brevane::net::Next& next) {
  // The ids go into the state before anything can refuse the request, because error bodies and the
  // log line take them from there.
  request.state["request_id"] = serve::ids::sanitize(request.header("X-Request-ID"), "req");
  request.state["session_id"] = serve::ids::sanitize(request.header("X-Session-ID"), "sess");
  request.state["event_extra"] = ordered_json::object();
  const auto started = std::chrono::steady_clock::now();
  auto logged = [&](Response response) {
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    log_request(request, response.status, elapsed.count());
    return brevane::net::echo_request_ids(std::move(response), request);
  };
  // Refused before it counts as activity: a foreign page cannot keep the runner alive.
  if (options_.loopback_only) {
    if (auto refusal = brevane::net::loopback_refusal(request)) {
      return logged(runner_error(request, refusal->status, refusal->reason));
    }
  }
  if (request.path != "/healthz") idle_clock_.stamp();
  try {
    // The token check runs before next(), so a refused request does not reach its handler. The
    // error becomes a response here, which lets the refusal pass through logged() like any other
    // answer.
    guard(request);
  } catch (const HandlerError& e) {
    return logged(runner_error(request, e.status(), e.detail_text()));
  }
  return logged(next(request));
}

void RunnerService::add_routes() {
  using protocol::RUN_RESPONSE;
  auto bind = [this](HandlerResult (RunnerService::*handler)(Request&)) {
    return [this, handler](Request& request) { return (this->*handler)(request); };
  };
  const ResponseDoc token_required{"Runner token required"};
  app_.get("/healthz", bind(&RunnerService::healthz),
           {.name = "healthz", .response = &protocol::RUNNER_HEALTH_RESPONSE,
            .responses = {{200, {"Local runner and ZURAZA reachability health"}}},
            .blocking = true});
  // Naming a body record makes the HTTP layer validate the JSON before the handler runs; setup()
  // and reset() rely on that when they read body_record without checks of their own.
  app_.post("/v1/setup", bind(&RunnerService::setup),
            {.name = "setup", .body = &protocol::SETUP_REQUEST, .response = &protocol::SETUP_RESPONSE,
             .responses = {{200, {"Apply runner setup steps"}}, {401, token_required}},
             .blocking = true});
  // No body record is named, since the endpoint takes two formats; runner_description() adds the
  // body to the published document by hand.
  app_.post("/v1/run", bind(&RunnerService::run),
            {.name = "run",
             .description = "Run Python COM code against live ZURAZA. Accepts JSON body or multipart file upload.",
             .response = &RUN_RESPONSE,
             .responses = {{200, {"Live ZURAZA run result"}}, {409, {"Runner busy"}},
                           {413, {"Submitted code too large"}}, {503, {"Runner service degraded"}}},
             .takes_upload = true,
             .blocking = true});
  app_.get("/v1/admin/state", bind(&RunnerService::admin_state), {.name = "admin_state"});
  app_.post("/v1/admin/clear_gencache", bind(&RunnerService::admin_clear_gencache), {.name = "admin_clear_gencache"});
  app_.post("/v1/admin/shutdown", bind(&RunnerService::admin_shutdown), {.name = "admin_shutdown"});
  app_.post("/v1/reset", bind(&RunnerService::reset),
            {.name = "reset", .body = &protocol::RESET_REQUEST, .response = &protocol::RESET_RESPONSE,
             .responses = {{200, {"Reset/close runner state"}}, {401, token_required}},
             .blocking = true});
  app_.post("/v1/introspect", bind(&RunnerService::introspect),
            {.name = "introspect",
             .description = "Introspect a ZURAZA interface (typelib) or a live object (expression). Interface mode "
                            "reads the installed type library; expression mode evaluates an expression against the "
                            "live application and lists the real members of the result.",
             .response = &protocol::INTROSPECT_RESPONSE,
             .responses = {{200, {"Live or typelib introspection of a ZURAZA interface/object"}},
                           {401, token_required},
                           {404, {"No installed type library holds the interface (interface mode)"}},
                           {409, {"Runner busy (expression mode)"}},
                           {422, {"Neither interface nor expression given, or an expression that does not parse"}},
                           {503, {"pywin32/ZURAZA unavailable"}}},
             .blocking = true});
  // Built on each request from the finished route table, so it covers this route as well, and
  // root_path makes the server entry match the mount.
  app_.get("/openapi.json",
           [this](Request& request) -> HandlerResult { return runner_description(app_, request.root_path); },
           {.name = "openapi", .responses = {{200, {"This description of the runner's routes"}}}});
}

}  // namespace runner_service::app
