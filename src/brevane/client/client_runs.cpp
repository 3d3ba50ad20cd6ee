// Verification, live runs with self-healing and auto-repair, runner
// maintenance and administration, and failure classification.
#include "brevane/client/client.h"

#include "brevane/client/self_healing.h"
#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <algorithm>

namespace brevane::client {
namespace {

// A run's HTTP wait covers the run's own limit plus the runner's work around
// it (starting the worker, setup steps, attaching), so a long run is
// answered, not cut off and mistaken for an unreachable runner.
constexpr double RUN_HTTP_MARGIN_S = 15.0;
constexpr const char* DEFAULT_STEP = "zuraza_running";
constexpr const char* SCRIPT_TYPE = "text/x-python";

// An empty list stands for the default step, so callers cannot ask for no setup at all by passing
// one.
Steps effective_setup(const Steps& setup) { return setup.empty() ? Steps{DEFAULT_STEP} : setup; }

// The script file's bytes; throws std::system_error naming the path when it
// cannot be opened, BrevaneError when it is no regular file or too large.
std::string read_script_bytes(const fs::path& path) {
  try {
    return text::read_regular_file(path, MAX_SCRIPT_FILE_BYTES);
  } catch (const text::FileRefused& e) {
    throw BrevaneError(std::string("cannot read the script: ") + e.what());
  }
}

FilePart script_part(const fs::path& path) {
  // Only the last component of the path is sent, so the service does not learn the local folder.
  return {"file", path.filename().string(), read_script_bytes(path), SCRIPT_TYPE};
}

// UTF-8 text with CR LF and lone CR turned into LF.
std::string read_script_text(const fs::path& path) {
  const std::string bytes = read_script_bytes(path);
  // The check comes before the line ends are changed. In valid UTF-8 the CR byte is never part of
  // a longer character, so the loop can work byte by byte.
  if (!text::is_valid_utf8(bytes)) throw std::runtime_error("'utf-8' codec can't decode " + path.string());
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') {
      out += bytes[i];
    } else {
      out += '\n';
      // Skips the LF of a CR LF pair, which has already been written: "a\r\nb\rc" becomes
      // "a\nb\nc". The bound check covers a file that ends in CR.
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Only an absent text becomes null; an empty one is sent as "".
Json text_or_null(const Text& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

VerifyResult Client::verify(const std::string& code, const VerifyOptions& options) {
  const Json body = {{"language", options.language},
                     {"code", code},
                     {"backend", options.backend},
                     {"include_csharp", options.include_csharp}};
  return VerifyResult::from_raw(transport_->request("POST", "hosted", "/v1/verify-code", {.json = body}));
}

VerifyResult Client::verify_file(const fs::path& path, const VerifyOptions& options) {
  // The same endpoint as verify(), but the file's bytes are uploaded unchanged. Form fields are
  // texts, hence the spelled-out boolean.
  Form form{.fields = {{"language", options.language},
                       {"backend", options.backend},
                       {"include_csharp", options.include_csharp ? "true" : "false"}},
            .files = {script_part(path)}};
  return VerifyResult::from_raw(transport_->request("POST", "hosted", "/v1/verify-code", {.form = std::move(form)}));
}

double Client::run_http_timeout(std::int64_t run_timeout_s) const {
  // The configured timeout is a lower bound. With 30 configured, a run of 60 s waits max(30, 75) =
  // 75 s, and a run of 10 s waits max(30, 25) = 30 s.
  return std::max(static_cast<double>(config_->runner_timeout_s), static_cast<double>(run_timeout_s) + RUN_HTTP_MARGIN_S);
}

Json Client::run_with_self_healing(const std::function<Json()>& call, const std::string& risk) {
  // The healing step is clear_gencache(), which calls the transport directly and not through this
  // method, so a failure there cannot start another round of healing. The sleep comes from the
  // transport's environment.
  return with_self_healing(call, [this] { clear_gencache(); }, transport_->env().sleep, risk);
}

RunResult Client::run(const std::string& code, const RunOptions& options) {
  const Json body = {{"code", code},
                     {"setup", effective_setup(options.setup)},
                     {"timeout_s", options.timeout_s},
                     {"risk", options.risk},
                     {"return_mode", options.return_mode}};
  // The request is wrapped in a callable so that it can be sent again; the body is built once and
  // is the same for each attempt. It refers to locals of this method and must not outlive it.
  const auto call = [&] {
    return transport_->request("POST", "runner", "/v1/run",
                               {.timeout_s = run_http_timeout(options.timeout_s), .json = body});
  };
  return RunResult::from_raw(run_with_self_healing(call, options.risk));
}

// Builds the form anew on each call, because the form is moved into the request. The script is
// therefore read again for each attempt. The steps come from the setup argument, not from
// options.setup, so that run_file can pass a longer list.
Json Client::run_file_once(const fs::path& path, const Steps& setup, const RunOptions& options) {
  // A form field holds only text, so the steps are packed as a JSON list, such as
  // ["zuraza_running"].
  Form form{.fields = {{"setup", text::dumps(Json(setup))},
                       {"timeout_s", std::to_string(options.timeout_s)},
                       {"risk", options.risk},
                       {"return_mode", options.return_mode}},
            .files = {script_part(path)}};
  return transport_->request("POST", "runner", "/v1/run",
                             {.timeout_s = run_http_timeout(options.timeout_s), .form = std::move(form)});
}

// Runs the script and, with auto_repair on, at most once more with one added setup step. The first
// result is returned unchanged when the run succeeded, the failure is of another class, or no new
// step is suggested.
RunResult Client::run_file(const fs::path& path, const RunOptions& options, bool auto_repair) {
  const Steps setup = effective_setup(options.setup);
  RunResult first =
      RunResult::from_raw(run_with_self_healing([&] { return run_file_once(path, setup, options); }, options.risk));
  if (!auto_repair || first.ok == true) return first;
  const ClassifyResult classification = classify(first, {.code_path = path});
  if (classification.failure_class != "missing_setup") return first;
  const auto step = setup_step_from_hints(classification.hints, classification.repair_prompt);
  // A suggested step that was already in the setup would only repeat the same run. The search uses
  // the effective list, so the default step counts as present.
  if (!step || std::find(setup.begin(), setup.end(), *step) != setup.end()) return first;
  Steps repaired_setup = setup;
  // The new step goes last and the given steps keep their order. The copy leaves setup itself as
  // the first run used it.
  repaired_setup.push_back(*step);
  RunResult repaired =
      RunResult::from_raw(run_with_self_healing([&] { return run_file_once(path, repaired_setup, options); }, options.risk));
  // The repaired result is returned even if it failed too, so the first run and its classification
  // are kept here for the caller to compare.
  repaired.raw["auto_repair"] = {{"applied", true},
                                 {"setup_added", *step},
                                 {"first_run", first.raw},
                                 {"classification", classification.raw}};
  return repaired;
}

SetupResult Client::setup(const Steps& steps) {
  const double timeout = static_cast<double>(config_->runner_timeout_s);
  return SetupResult::from_raw(transport_->request(
      "POST", "runner", "/v1/setup", {.timeout_s = timeout, .json = Json{{"steps", effective_setup(steps)}}}));
}

IntrospectResult Client::introspect(const Text& interface_name, const Text& expression, const Steps& setup) {
  const bool has_interface = interface_name && !interface_name->empty();
  const bool has_expression = expression && !expression->empty();
  // Refused before any request is made. Empty texts count as missing here, but next to a filled
  // one they are still sent as "", since text_or_null maps only absent texts to null.
  if (!has_interface && !has_expression) throw BrevaneError("introspect requires interface= or expression=");
  const Json body = {{"interface", text_or_null(interface_name)},
                     {"expression", text_or_null(expression)},
                     {"setup", effective_setup(setup)}};
  const double timeout = static_cast<double>(config_->runner_timeout_s);
  return IntrospectResult::from_raw(
      transport_->request("POST", "runner", "/v1/introspect", {.timeout_s = timeout, .json = body}));
}

SDKResult Client::reset(bool close_documents) {
  const double timeout = static_cast<double>(config_->runner_timeout_s);
  return SDKResult::from_raw(transport_->request("POST", "runner", "/v1/reset",
                                                 {.timeout_s = timeout, .json = Json{{"close_documents", close_documents}}}),
                             "reset");
}

// Also the repair action that run_with_self_healing hands over, so it has to stay a plain request.
SDKResult Client::clear_gencache() {
  const double timeout = static_cast<double>(config_->runner_timeout_s);
  return SDKResult::from_raw(
      transport_->request("POST", "runner", "/v1/admin/clear_gencache", {.timeout_s = timeout}), "clear_gencache");
}

// The caller chooses the service; the name is handed to the transport as given, and no timeout is
// set here.
SDKResult Client::admin_state(const std::string& target) {
  return SDKResult::from_raw(transport_->request("GET", target, "/v1/admin/state"), "admin_state");
}

SDKResult Client::reload_graph() {
  return SDKResult::from_raw(transport_->request("POST", "hosted", "/v1/admin/reload_graph"), "reload_graph");
}

SDKResult Client::shutdown_service(const std::string& target) {
  return SDKResult::from_raw(transport_->request("POST", target, "/v1/admin/shutdown"), "shutdown");
}

ClassifyResult Client::classify(const RunResult& run, const ClassifyOptions& options) {
  // Classifies the raw answer, not the parsed fields, so the service sees what the runner sent.
  return classify(run.raw, options);
}

ClassifyResult Client::classify(const Json& runner_result, const ClassifyOptions& options) {
  Text code = options.code;
  // Given code wins over code_path, even when it is empty, and the file is then not read. Text
  // read here has its line ends normalized, while run_file uploads the original bytes.
  if (!code && options.code_path) code = read_script_text(*options.code_path);
  const Json body = {{"runner_result", runner_result},
                     {"task", text_or_null(options.task)},
                     {"code", text_or_null(code)},
                     {"context", text_or_null(options.context)}};
  return ClassifyResult::from_raw(transport_->request("POST", "hosted", "/v1/runtime/classify", {.json = body}));
}

}  // namespace brevane::client
