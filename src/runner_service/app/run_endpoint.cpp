// POST /v1/run: the script as a JSON object or a multipart upload, the size
// limit, the job id, the time-limit clamp, the supervised run and the answer.
#include "brevane/net/wire/http_error.h"
#include "brevane/net/wire/json_body.h"
#include "brevane/net/wire/multipart.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"
#include "runner_service/app/json_request.h"
#include "runner_service/app/request_state.h"
#include "runner_service/app/runner_app.h"
#include "runner_service/protocol/protocol.h"
#include "runner_service/worker/job_worker.h"
#include "serve/foundation/ids.h"

#include <chrono>

namespace runner_service::app {

namespace {

using brevane::net::HandlerError;

// A missing part, or one sent as a file, means the default setup, while "[]" is kept as an empty
// list. The items themselves are checked later by the run record.
ordered_json setup_from_form(const brevane::net::FormPart* part) {
  if (part == nullptr || part->is_file()) return protocol::default_setup();
  ordered_json setup;
  try {
    setup = brevane::net::parse_json_text(part->data);
  } catch (const brevane::net::JsonTextError& e) {
    throw HandlerError(422, "setup must be a JSON list: " + e.reason());
  }
  if (!setup.is_array()) throw HandlerError(422, "setup must be a JSON list");
  return setup;
}

// Form values arrive as text, so a sent timeout_s reaches the record as the string "30", whereas
// the fallback is the number 20; the record has to read both.
ordered_json text_field(const brevane::net::MultipartForm& form, const char* name, ordered_json fallback) {
  const brevane::net::FormPart* part = form.get(name);
  return part != nullptr && !part->is_file() ? ordered_json(part->data) : fallback;
}

ordered_json parse_multipart(const Request& request, const std::string& content_type) {
  const auto form = brevane::net::parse_multipart_form(content_type, request.body());
  const brevane::net::FormPart* file = form.get("file");
  if (file == nullptr || !file->is_file()) throw HandlerError(422, "multipart request must include a 'file' field");
  if (!brevane::text::is_valid_utf8(file->data)) {
    throw HandlerError(422, "file must be valid UTF-8: 'utf-8' codec can't decode the uploaded bytes");
  }
  // Same keys as the JSON body, so both kinds of request pass through the same record.
  ordered_json input = {{"code", file->data},
                        {"setup", setup_from_form(form.get("setup"))},
                        {"timeout_s", text_field(form, "timeout_s", 20)},
                        {"risk", text_field(form, "risk", "read")},
                        {"return_mode", text_field(form, "return_mode", "repr")}};
  // An empty job_id is left out, just like a missing one, so that run makes a new id.
  if (const auto* job = form.get("job_id"); job != nullptr && !job->is_file() && !job->data.empty()) {
    input["job_id"] = job->data;
  }
  return validated(input, protocol::RUN_REQUEST);
}

ordered_json parse_run_request(const Request& request) {
  const std::string content_type = request.header("content-type").value_or("");
  // A prefix test, because the boundary parameter follows the media type. Anything else, a missing
  // header included, is read as JSON.
  if (content_type.rfind("multipart/form-data", 0) == 0) return parse_multipart(request, content_type);
  return validated_json_object(request, protocol::RUN_REQUEST);
}

}  // namespace

brevane::net::HandlerResult RunnerService::run(Request& request) {
  ordered_json run_request = parse_run_request(request);
  const std::string code = run_request["code"];
  const std::int64_t limit = options_.settings.MAX_CODE_BYTES;
  // size() counts UTF-8 bytes, not characters: with a limit of 10, five two-byte letters pass and
  // six (12 bytes) get the 413.
  if (static_cast<std::int64_t>(code.size()) > limit) {
    throw HandlerError(413, "code exceeds " + std::to_string(limit) + " bytes");
  }
  if (!run_request["job_id"].is_string() || run_request["job_id"].get<std::string>().empty()) {
    run_request["job_id"] = serve::ids::new_job_id();
  }
  // Clamped in place before the request goes to the supervisor, so the time limit asked for is
  // never used beyond the configured maximum.
  run_request["timeout_s"] = config::clamp_timeout(run_request["timeout_s"], options_.settings.TIMEOUT_MAX_S);
  // Filled before the sandbox check and the run, so a request that fails in either still carries
  // its job id, risk and code hash for the event line.
  ordered_json& extra = event_extra(request);
  extra["job_id"] = run_request["job_id"];
  extra["risk"] = run_request["risk"];
  const auto digest = serve::events::code_hash(code);
  extra["code_sha256"] = digest ? ordered_json(*digest) : ordered_json();
  extra["summary"] = {{"mutating", config::is_mutating(run_request["risk"].get<std::string>())}};

  require_sandbox();
  ordered_json result;
  try {
    result = run_sync(run_request);
  } catch (const supervisor::ServiceDegraded& e) {
    // Returned rather than thrown, so the supervisor's payload becomes the body with the request
    // id added. The event summary then has no status, as the line that sets it is skipped.
    ordered_json payload = e.payload();
    payload["request_id"] = request_id_of(request);
    return brevane::net::json_response(payload, 503);
  }
  // The run's own outcome, so a reader of the event log (promotion of
  // passing runs) never takes an answered failure for a pass.
  extra["summary"]["status"] = result.contains("status") ? result["status"] : ordered_json();
  result["request_id"] = request_id_of(request);
  return result;
}

// Hands the job to the supervisor and completes its result with the application's state and the
// duration. The wrapped runner turns the worker's JobNotStarted into the supervisor's own
// exception type; other exceptions pass through unchanged.
ordered_json RunnerService::run_sync(const ordered_json& run_request) {
  const auto started = std::chrono::steady_clock::now();
  // A job the runner's own environment kept from starting is no crash of the run.
  const supervisor::JobRunner runner = [this](const std::string& code, const std::vector<std::string>& setup,
                                              std::int64_t timeout_s, const std::string& return_mode) {
    try {
      return options_.job_runner(code, setup, timeout_s, return_mode);
    } catch (const worker::JobNotStarted& e) {
      throw supervisor::RunNotStarted(e.what());
    }
  };
  ordered_json result;
  try {
    result = supervisor_.run(run_request, runner);
  } catch (const supervisor::RunnerBusy&) {
    throw HandlerError(409, "runner is busy");
  }
  // Indexing a missing key inserts null, so an absent state_after is handled like a null one and
  // the answer has the key either way.
  if (result["state_after"].is_null() && options_.zuraza->com_available().available) {
    try {
      // Bounded: after a killed run the application may itself be hung.
      result["state_after"] = options_.zuraza->connect_within(STATE_READ_LIMIT)->state();
    } catch (const std::exception&) {
      // No state from the service side either: state_after stays null.
    }
  }
  // Covers the state read above as well as the supervised run; 1234.56 ms is reported as 1234.6.
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  result["duration_ms"] = brevane::text::round_to(elapsed.count(), 1);
  return result;
}

}  // namespace runner_service::app
