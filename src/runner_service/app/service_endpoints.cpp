// Health, setup, reset, introspection and administration. Setup and reset
// take the execution slot and the job lock (409 while a run or an expression
// introspection is in progress); expression introspection runs in a worker
// child with a time limit, never in this process.
#include "brevane/net/wire/http_error.h"
#include "runner_service/app/json_request.h"
#include "runner_service/app/request_state.h"
#include "runner_service/app/runner_app.h"
#include "runner_service/protocol/protocol.h"

#include <filesystem>

namespace runner_service::app {

namespace {

using brevane::net::HandlerError;
using brevane::net::HandlerResult;

ordered_json step_results(const std::vector<SetupStepResult>& results) {
  ordered_json out = ordered_json::array();
  for (const auto& r : results) out.push_back({{"step", r.step}, {"outcome", r.outcome}, {"detail", r.detail}});
  return out;
}

// Only the outcome "failed" counts against the result: other outcomes pass, and an empty list
// gives true.
bool all_ok(const std::vector<SetupStepResult>& results) {
  return std::none_of(results.begin(), results.end(), [](const SetupStepResult& r) { return r.outcome == "failed"; });
}

std::vector<std::string> texts(const ordered_json& list) { return list.get<std::vector<std::string>>(); }

bool non_empty_text(const ordered_json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// Holds the execution slot and the job lock, or refuses with 409.
class ExclusiveAccess {
 public:
  ExclusiveAccess(supervisor::RunnerSupervisor& sup, std::mutex& job_lock, std::atomic<bool>& job_lock_held)
      : slot_(sup.try_lease()), job_lock_(job_lock, std::try_to_lock), held_(job_lock_held) {
    // Throwing here skips the destructor body but destroys the members, so whichever of the two
    // was obtained is given back, and the flag, which may belong to another holder, stays
    // untouched.
    if (!slot_ || !job_lock_.owns_lock()) throw HandlerError(409, "runner is busy");
    held_ = true;
  }
  ~ExclusiveAccess() {
    // Runs before the members are destroyed, so the flag is cleared while the mutex is still held;
    // the other way round it could wipe out the true just set by the next holder.
    if (job_lock_.owns_lock()) held_ = false;
  }

 private:
  std::optional<supervisor::SlotLease> slot_;
  std::unique_lock<std::mutex> job_lock_;
  std::atomic<bool>& held_;
};

}  // namespace

ordered_json RunnerService::limits() const {
  return {{"timeout_max_s", options_.settings.TIMEOUT_MAX_S}, {"max_code_bytes", options_.settings.MAX_CODE_BYTES}};
}

std::unique_ptr<ZurazaApplication> RunnerService::connect_or_503() {
  // Availability is checked first so that its own message reaches the caller. Only AttachFailed
  // becomes a 503 below; other exceptions pass through. The caller owns the returned application.
  const auto availability = options_.zuraza->com_available();
  if (!availability.available) throw HandlerError(503, availability.message);
  try {
    return options_.zuraza->connect();
  } catch (const AttachFailed& e) {
    throw HandlerError(503, std::string("ZURAZA attach failed: ") + e.what());
  }
}

void RunnerService::require_sandbox() const {
  const ordered_json& sandbox = options_.sandbox;
  // Missing information counts in favour of going on: no report, no "required" or no "complete"
  // each return without error.
  if (!sandbox.is_object() || !sandbox.value("required", false) || sandbox.value("complete", true)) return;
  std::string missing;
  for (const auto& [layer, state] : sandbox.items()) {
    // The flags "required" and "complete" sit beside the layers and are skipped because they are
    // not objects. For {"required": true, "complete": false, "a": {"active": false}, "b":
    // {"active": true}} the message names only a.
    if (!state.is_object() || state.value("active", true)) continue;
    missing += (missing.empty() ? "" : ", ") + layer;
  }
  throw HandlerError(503, "the worker sandbox is required (ZURAZA_RUNNER_SANDBOX=required) but these layers are missing: " +
                              missing);
}

// Takes neither the slot nor the job lock, so a running job does not get it refused, and it
// reports an unavailable or unattachable ZURAZA in the body instead of throwing 503.
HandlerResult RunnerService::healthz(Request& request) {
  const auto availability = options_.zuraza->com_available();
  const auto reason = supervisor_.degraded_reason();
  ordered_json answer = {{"ok", availability.available},
                         {"request_id", request_id_of(request)},
                         {"zuraza_reachable", false},
                         {"message", availability.message},
                         {"busy", busy()},
                         {"auth_required", config::token_required(options_.settings.RUNNER_TOKEN)},
                         {"limits", limits()},
                         {"degraded_reason", reason ? ordered_json(*reason) : ordered_json()},
                         {"crash_count", supervisor_.snapshot()["crash_count"]}};
  if (!options_.sandbox.is_null()) answer["sandbox"] = options_.sandbox;
  if (!availability.available) return answer;
  const HealthProbe::Reading reading = health_probe_.read();
  if (reading.reachable) {
    answer["zuraza_reachable"] = true;
    answer["application_name"] = reading.application_name ? ordered_json(*reading.application_name) : ordered_json();
    answer["state"] = reading.state;
  } else {
    // COM was available, so ok was true until now; a failed attach has to turn it back.
    answer["ok"] = false;
    answer["message"] = "ZURAZA attach failed: " + reading.failure;
  }
  return answer;
}

HandlerResult RunnerService::setup(Request& request) {
  // Declared first and so destroyed last: the application object is released before another job
  // can take the slot.
  ExclusiveAccess access(supervisor_, job_lock_, job_lock_held_);
  auto app = connect_or_503();
  const auto results = app->apply_setup(texts(request.body_record["steps"]));
  // A failed step still gives an ordinary answer, with ok false and the outcome of each step.
  return ordered_json{{"ok", all_ok(results)},
                      {"request_id", request_id_of(request)},
                      {"state", app->state()},
                      {"steps", step_results(results)}};
}

HandlerResult RunnerService::reset(Request& request) {
  ExclusiveAccess access(supervisor_, job_lock_, job_lock_held_);
  auto app = connect_or_503();
  if (request.body_record["close_documents"].get<bool>()) app->close_all();
  return ordered_json{{"ok", true}, {"request_id", request_id_of(request)}, {"state", app->state()}};
}

HandlerResult RunnerService::introspect(Request& request) {
  ordered_json req = validated_json_object(request, protocol::INTROSPECT_REQUEST);
  if (!non_empty_text(req["interface"]) && !non_empty_text(req["expression"])) {
    throw HandlerError(422, "either 'interface' or 'expression' is required");
  }
  event_extra(request)["risk"] = "read";
  ordered_json result;
  // The interface wins when both are given. This branch takes no job lock, so it is not refused
  // while a job runs.
  if (non_empty_text(req["interface"])) {
    // Handlers are tried in order, so std::exception stays last; placed earlier it could turn the
    // 404 and 503 cases into 500.
    try {
      result = options_.zuraza->introspect_interface(req["interface"]);
    } catch (const InterfaceMissing& e) {
      throw HandlerError(404, e.what());
    } catch (const TypeLibrariesUnavailable& e) {
      throw HandlerError(503, e.what());
    } catch (const std::exception& e) {
      throw HandlerError(500, std::string("introspect failed: ") + e.what());
    }
  } else {
    result = introspect_expression(req);
  }
  result["ok"] = true;
  result["request_id"] = request_id_of(request);
  if (non_empty_text(req["expression"])) result["expression"] = req["expression"];
  return result;
}

namespace {

// The representation of a SyntaxError or of one of its subclasses.
bool is_syntax_error(const std::string& repr) {
  // rfind() with position 0 only tests the start of the text. The bracket is part of each pattern,
  // so a longer type name that begins the same way does not match.
  for (const char* type : {"SyntaxError(", "IndentationError(", "TabError("}) {
    if (repr.rfind(type, 0) == 0) return true;
  }
  return false;
}

// An exception as Python's traceback ends with it ("ZeroDivisionError:
// division by zero"), from its representation ("ZeroDivisionError('...')")
// and its text; the text alone when the representation names no type.
std::string exception_text(const std::string& repr, const std::string& message) {
  const std::size_t open = repr.find('(');
  const std::string type = open == std::string::npos ? "" : repr.substr(0, open);
  // Only text made of identifier characters and dots counts as a type name. "KeyError('a')" with
  // message "'a'" gives "KeyError: 'a'", "ValueError()" with no message gives "ValueError", and
  // "<error (5)>" gives the message alone, since "<" and the space are not allowed.
  const bool named = !type.empty() && type.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.") == std::string::npos;
  if (!named) return message;
  return message.empty() ? type : type + ": " + message;
}

}  // namespace

ordered_json RunnerService::introspect_expression(const ordered_json& req) {
  // Takes the job lock but not the supervisor's slot; setup and reset need both and are therefore
  // refused meanwhile.
  std::unique_lock lock(job_lock_, std::try_to_lock);
  if (!lock.owns_lock()) throw HandlerError(409, "runner is busy");
  job_lock_held_ = true;
  // Declared after the lock and so destroyed before it, on the throwing paths too, which clears
  // the flag while the mutex is still held.
  struct Release {
    std::atomic<bool>& held;
    ~Release() { held = false; }
  } release{job_lock_held_};
  const auto availability = options_.zuraza->com_available();
  if (!availability.available) throw HandlerError(503, availability.message);
  // Checked before the child is started, because the expression is evaluated there.
  require_sandbox();
  const ordered_json outcome = options_.child_job_runner(
      {{"mode", "introspect"}, {"expression", req["expression"]}, {"setup", req["setup"]}}, INTROSPECT_TIMEOUT_S);
  if (outcome.value("ok", false) && outcome.contains("result")) return outcome["result"];
  // The order of the tests below matters: a setup step that failed with a SyntaxError must stay a
  // 500, and would become a 422 if the syntax test came first.
  const std::string kind = outcome.value("error_kind", "");
  // Falls back from repr to message to a fixed text, so an outcome without either still gives the
  // errors below something to say.
  const std::string repr = outcome.value("repr", outcome.value("message", std::string("worker produced no result")));
  if (kind == "attach") throw HandlerError(503, "ZURAZA attach failed: " + repr);
  if (kind == "setup") throw HandlerError(500, "setup failed: " + repr);
  if (kind == "value") throw HandlerError(404, outcome.value("message", ""));
  if (kind == "runtime") throw HandlerError(503, outcome.value("message", ""));
  // An expression that does not parse, or raises when evaluated, is the caller's error, not the runner's.
  const std::string message = outcome.value("message", "");
  if (is_syntax_error(repr)) throw HandlerError(422, "expression does not parse: " + message);
  if (kind == "other") throw HandlerError(422, "expression failed: " + exception_text(repr, message));
  throw HandlerError(500, "introspect failed: " + repr);
}

HandlerResult RunnerService::admin_state(Request& request) {
  // One snapshot serves all the fields copied from it, so they agree with each other. It is const,
  // where operator[] requires an existing key; the lambda tests for the key and supplies the
  // fallback.
  const ordered_json snap = supervisor_.snapshot();
  auto from_snapshot = [&](const char* key, ordered_json fallback) {
    return snap.contains(key) ? snap[key] : fallback;
  };
  return ordered_json{{"ok", true},
                      {"zuraza_install", options_.install_snapshot ? options_.install_snapshot() : ordered_json()},
                      {"request_id", request_id_of(request)},
                      {"busy", busy()},
                      {"auth_required", config::token_required(options_.settings.RUNNER_TOKEN)},
                      {"admin_auth_required", config::token_required(options_.settings.ADMIN_TOKEN)},
                      {"idle_timeout_s", options_.settings.IDLE_TIMEOUT_S},
                      {"supervisor", snap},
                      {"active_worker_ids", from_snapshot("active_worker_ids", ordered_json::array())},
                      {"crash_count", from_snapshot("crash_count", 0)},
                      {"last_errors", from_snapshot("last_errors", ordered_json::array())},
                      {"degraded_reason", from_snapshot("degraded_reason", nullptr)},
                      {"busy_jobs", from_snapshot("busy_jobs", ordered_json::array())},
                      {"limits", limits()},
                      {"sandbox", options_.sandbox}};
}

HandlerResult RunnerService::admin_clear_gencache(Request& request) {
  bool removed = false;
  std::optional<std::string> path;
  try {
    path = options_.zuraza->gencache_dir();
    std::error_code ignored;
    if (path && std::filesystem::exists(*path, ignored)) {
      std::filesystem::remove_all(*path, ignored);
      removed = true;
    }
  } catch (const std::exception& e) {
    throw HandlerError(500, std::string("clear_gencache failed: ") + e.what());
  }
  // Reached whether or not a cache directory was found, but not after an exception above, which
  // leaves the crash count as it was.
  supervisor_.reset_crashes();
  return ordered_json{
      {"ok", true}, {"request_id", request_id_of(request)}, {"removed", removed}, {"path", path ? ordered_json(*path) : ordered_json()}};
}

HandlerResult RunnerService::admin_shutdown(Request& request) {
  Response response = brevane::net::json_response({{"ok", true}, {"request_id", request_id_of(request)}});
  // Exiting right here would end the process before the answer is sent, so the call is handed over
  // as a background task of the response. The function is captured by value and does not need the
  // service when it runs.
  response.background.push_back([exit = options_.exit_process] { exit(0); });
  return response;
}

}  // namespace runner_service::app
