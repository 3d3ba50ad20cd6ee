// A worker child whose agent code has all of the interpreter's builtins (the
// import function among them), for the tests of the kernel's walls: they
// must hold for a script that has already reached os and ctypes. It is the
// worker child component with another guard, and is never built into the
// runtime; a test puts it where the runner starts its children.
//
//   full_python_worker_child runner_service.worker_child --job-file JOB ...
#include "brevane/runtime/process_argv.h"
#include "runner_service/worker_child/worker_child.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;

py::dict full_python() {
  py::module_ builtins = py::module_::import("builtins");
  py::dict guard;
  guard["builtins"] = builtins.attr("__dict__");
  guard["compile"] = py::cpp_function([builtins](const py::object& source, const std::string& mode) {
    return builtins.attr("compile")(source, "<string>", mode);
  });
  guard["seal"] = py::cpp_function([](const py::args&) {});  // the COM client's modules stay open
  return guard;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  brevane::runtime::set_process_argv(args);
  if (args.size() < 2 || args[1] != runner_service::worker_child::COMPONENT) {
    std::cerr << "usage: full_python_worker_child runner_service.worker_child ARGS...\n";
    return 2;
  }
  return runner_service::worker_child::main_with_guard({args.begin() + 2, args.end()}, full_python);
}
