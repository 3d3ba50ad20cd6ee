#include "runner_service/worker_child/worker_child.h"

#include "brevane/text/json_text.h"
#include "runner_service/com/python_modules.h"
#include "runner_service/guard/script_guard.h"
#include "runner_service/worker_child/child_script.h"
#include "runner_service/zuraza/introspection.h"
#include "runner_service/zuraza/zuraza.h"
#include "serve/python/interpreter.h"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <iostream>
#include <optional>

namespace runner_service::worker_child {

namespace py = pybind11;

namespace {

constexpr const char* USAGE = "usage: runner_service.worker_child [-h] --job-file JOB_FILE";

std::optional<std::string> job_file_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--job-file" && i + 1 < args.size()) return args[i + 1];
    if (args[i].rfind("--job-file=", 0) == 0) return args[i].substr(11);
  }
  return std::nullopt;
}

com::Dispatch native(const py::handle& app) {
  auto dispatch = com::dispatch_from_python(app.ptr());
  if (!dispatch) throw py::type_error("the application is not an object of the COM client");
  return *dispatch;
}

py::object to_python(const nlohmann::ordered_json& value) {
  return py::module_::import("json").attr("loads")(brevane::text::dumps(value));
}

// The native operations the script side calls: setup failures as texts, the state as a dict.
py::dict native_operations() {
  py::dict ops;
  ops["apply_setup"] = py::cpp_function([](py::handle app, std::vector<std::string> steps) {
    std::vector<std::string> failures;
    for (const auto& result : zuraza::apply_setup(native(app), steps)) {
      if (!result.ok()) failures.push_back(result.step + ": " + result.detail);
    }
    return failures;
  });
  ops["state"] = py::cpp_function([](py::handle app) { return to_python(zuraza::state(native(app))); });
  ops["introspect"] = py::cpp_function([](py::handle app, const std::string& expression) {
    return to_python(zuraza::introspect_expression(app.ptr(), expression));
  });
  ops["guard"] = guard::python_guard();
  ops["prog_id"] = zuraza::PROG_ID;
  ops["max_value_json_chars"] = MAX_VALUE_JSON_CHARS;
  return ops;
}

int run_child(const std::string& job_file) {
  serve::python::GilLock gil;
  try {
    py::dict scope;
    // Its own file name, so that tracebacks tell its frames from the script's "<string>".
    py::module_ builtins = py::module_::import("builtins");
    scope["__builtins__"] = builtins;
    builtins.attr("exec")(builtins.attr("compile")(CHILD_SCRIPT, "runner_service/worker_child.py", "exec"), scope);
    return scope["main"](job_file, native_operations()).cast<int>();
  } catch (py::error_already_set& e) {
    // The COM client missing, an exit request or an interrupt: no result line.
    if (e.matches(PyExc_SystemExit)) return 1;
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int main(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "-h") != args.end() ||
      std::find(args.begin(), args.end(), "--help") != args.end()) {
    std::cout << USAGE << "\n\noptions:\n  -h, --help           show this help message and exit\n  --job-file JOB_FILE"
              << std::endl;
    return 0;
  }
  const auto job_file = job_file_argument(args);
  if (!job_file) {
    std::cerr << USAGE << "\n" << COMPONENT << ": error: the following arguments are required: --job-file" << std::endl;
    return 2;
  }
  com::register_python_modules();
  return run_child(*job_file);
}

}  // namespace runner_service::worker_child
