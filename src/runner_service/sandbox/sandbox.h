// What an agent script may use without an import, and the blocking entry to
// the worker-child protocol.
//
//   safe_builtins_source()      // {"abs": abs, "all": all, ..., "zip": zip}
//   run_worker(launch, "def run(app):\n    return 1\n", 20)
//
// The whitelist itself is serve::python::SAFE_BUILTIN_NAMES, the one list
// that the static sandbox check and the worker child share. run_worker runs
// one script with no setup steps in one worker child and holds the calling
// thread until it ends; the HTTP service uses the job worker instead.
// Several calls may run at once (the caller serialises ZURAZA access).
#pragma once

#include "runner_service/worker/job_worker.h"
#include "serve/python/sandbox_builtins.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace runner_service::sandbox {

using serve::python::SAFE_BUILTIN_NAMES;

// The whitelist as a mapping literal: "{", then `"name": name` entries in
// ascending order joined by ", ", then "}".
std::string safe_builtins_source();

// The child's record from the first "__RESULT__" line of its result channel
// that holds a JSON object (lines that do not parse, or hold another value, are skipped);
// {ran, timeout, message} after the time limit; {ran, exception_type
// "runner_service.NoResult", message, traceback_tail} without a usable line.
nlohmann::ordered_json run_worker(const worker::WorkerLaunch& launch, const std::string& code, std::int64_t timeout_s);

}  // namespace runner_service::sandbox
