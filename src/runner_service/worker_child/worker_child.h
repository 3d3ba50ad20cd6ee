// The worker child (`runner_service.worker_child --job-file PATH`): the
// short-lived process that runs one agent script, or evaluates one
// introspection expression, against ZURAZA in the embedded interpreter and
// writes exactly one result line ("__RESULT__" + JSON) on its result channel:
// the descriptor of --result-fd (standard output without it). The agent's own
// output stays on standard output and error and is never read as a result.
//
//   brevane-runtime runner_service.worker_child --job-file JOB --result-fd 3 --parent-pid 4242
//
// "--serve-fd FD" makes it a prepared worker instead (see
// runner_service/worker/prepared_worker.h): the interpreter and the COM
// stand-in made ready once, then one child per job received on FD, forked
// ahead of it.
//
// With --parent-pid the child dies with that process (and refuses to start
// when it is already gone). A job file holding "confinement" (a plan, see
// runner_service/confinement) is confined after attach and setup, before the
// agent's code runs; a confinement that fails is reported as the run's error
// and the code does not run.
//
// Run job {code, setup, prog_id}: attach (gencache.EnsureDispatch, then
// Dispatch; the script's own attaches then get that application, see
// runner_service/com/python_modules.h), apply the setup steps, execute the script with only the
// whitelisted builtins and the names cast, w and win32com, call run(app),
// and report the ten-key result record with the state after the run. A
// setup step that fails makes setup_error true and the script does not run.
// Returned values that JSON cannot hold (NaN, a cycle, deeper than
// MAX_VALUE_DEPTH) pass with value_json null; one whose JSON is longer than
// MAX_VALUE_JSON_CHARS also sets value_truncated. An error is reported
// whatever its class, str, repr, args or traceback do (raise, recurse, grow
// huge, return no str).
//
// Introspection job {mode: "introspect", expression, setup, prog_id}: attach,
// apply the steps, evaluate the expression, and report {ok, members object}
// or {ok: false, error_kind: "setup"|"value"|"runtime"|"other", message, repr}.
//
// Without the COM client the child ends with status 1 and no result line.
// Single-threaded; one job per process.
#pragma once

#include "runner_service/worker/result_record.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace runner_service::worker_child {

inline constexpr const char* COMPONENT = "runner_service.worker_child";
// value_json longer than this (as JSON text) is dropped.
using worker::MAX_VALUE_JSON_CHARS;
// A returned value nested deeper than this cannot be carried in the result
// line (the runner reads JSON to MAX_JSON_DEPTH levels): its value_json is
// null, like that of a value JSON cannot hold (a cycle).
inline constexpr std::size_t MAX_VALUE_DEPTH = 200;

// The component's main: the arguments that follow the component name.
int main(const std::vector<std::string>& args);

// What agent code gets from the guard: {"builtins": ..., "compile": ...}
// (guard::python_guard for the component). Called with the GIL held.
using GuardFactory = pybind11::dict (*)();

// main with the agent code's guard made by `guard`.
int main_with_guard(const std::vector<std::string>& args, GuardFactory guard);

}  // namespace runner_service::worker_child
