/*
 * Writes the builtins mapping for agent scripts and runs a single script in a worker child.
 * run_worker settles the outcome in a fixed order: a timeout first, then the first marked line
 * that decodes, and last a record built from the child's stderr.
 */
#include "runner_service/sandbox/sandbox.h"

#include "brevane/text/lines.h"
#include "runner_service/worker/result_line.h"
#include "runner_service/zuraza/zuraza.h"

namespace runner_service::sandbox {

namespace {

// A marked line that fails to decode does not end the search, so a later one can still count.
// substr stops at the line's end, so lines shorter than the marker simply compare unequal.
std::optional<nlohmann::ordered_json> first_object_line(const std::string& result_text) {
  for (std::string_view line : brevane::text::split_universal_lines(result_text)) {
    if (line.substr(0, worker::RESULT_MARKER.size()) != worker::RESULT_MARKER) continue;
    if (auto record = worker::decode_result_record(line.substr(worker::RESULT_MARKER.size()))) return record;
  }
  return std::nullopt;
}

}  // namespace

// Names are written without escaping, so each must be a plain Python identifier that is defined
// where the literal is evaluated.
std::string safe_builtins_source() {
  std::string out = "{";
  for (std::size_t i = 0; i < SAFE_BUILTIN_NAMES.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + std::string(SAFE_BUILTIN_NAMES[i]) + "\": " + std::string(SAFE_BUILTIN_NAMES[i]);
  }
  return out + "}";
}

nlohmann::ordered_json run_worker(const worker::WorkerLaunch& launch, const std::string& code, std::int64_t timeout_s) {
  const worker::JobWorker job_worker(launch);
  const nlohmann::ordered_json job = {{"code", code}, {"setup", nlohmann::ordered_json::array()},
                                      {"prog_id", zuraza::PROG_ID}};
  // A negative limit reaches the worker as 0.
  const worker::ChildRun run = job_worker.run_job_file_raw(job, std::max<std::int64_t>(0, timeout_s));
  // Tested before the result text, so a timed-out run is reported as such even if a record was
  // written.
  if (run.timed_out) {
    return {{"ran", false}, {"timeout", true}, {"message", "timeout after " + std::to_string(timeout_s) + "s"}};
  }
  if (auto record = first_object_line(run.result_text)) return *record;
  // With empty stderr, traceback_tail is null and not an empty string.
  return {{"ran", false},
          {"exception_type", "runner_service.NoResult"},
          {"message", "worker produced no result; stderr=" + worker::text_tail(run.stderr_text, 1000)},
          {"traceback_tail", run.stderr_text.empty() ? nlohmann::ordered_json()
                                                     : nlohmann::ordered_json(worker::text_tail(run.stderr_text, 2000))}};
}

}  // namespace runner_service::sandbox
