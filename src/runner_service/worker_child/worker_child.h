// The worker child (`runner_service.worker_child --job-file PATH`): the
// short-lived process that runs one agent script, or evaluates one
// introspection expression, against ZURAZA in the embedded interpreter and
// prints exactly one result line ("__RESULT__" + JSON) on standard output.
//
//   brevane-runtime runner_service.worker_child --job-file /tmp/zuraza_job_x.json
//
// Run job {code, setup, prog_id}: attach (gencache.EnsureDispatch, then
// Dispatch), apply the setup steps, execute the script with only the
// whitelisted builtins and the names cast, w and win32com, call run(app),
// and report the ten-key result record with the state after the run. A
// setup step that fails makes setup_error true and the script does not run.
// Returned values whose JSON holds NaN or an infinity, or is longer than
// MAX_VALUE_JSON_CHARS, are not carried as value_json (the latter sets
// value_truncated).
//
// Introspection job {mode: "introspect", expression, setup, prog_id}: attach,
// apply the steps, evaluate the expression, and report {ok, members object}
// or {ok: false, error_kind: "setup"|"value"|"runtime"|"other", message, repr}.
//
// Without the COM client the child ends with status 1 and no result line.
// Single-threaded; one job per process.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace runner_service::worker_child {

inline constexpr const char* COMPONENT = "runner_service.worker_child";
// value_json longer than this (as JSON text) is dropped; a result line must
// stay small enough for the runner to read and answer.
inline constexpr std::size_t MAX_VALUE_JSON_CHARS = 1000000;

// The component's main: the arguments that follow the component name.
int main(const std::vector<std::string>& args);

}  // namespace runner_service::worker_child
