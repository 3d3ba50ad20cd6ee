#include <pybind11/embed.h>

#include "serve/python/interpreter.h"

#include <mutex>
#include <optional>

namespace py = pybind11;

namespace serve::python {

namespace {

void check(PyStatus status, const char* step) {
  if (PyStatus_Exception(status)) {
    std::string reason = PyStatus_IsError(status) && status.err_msg ? status.err_msg : "exit requested";
    throw InterpreterError(std::string("cannot start the embedded Python: ") + step + ": " + reason);
  }
}

// Owns a PyConfig until the interpreter has taken it.
struct ConfigGuard {
  PyConfig config;
  ConfigGuard() { PyConfig_InitIsolatedConfig(&config); }
  ~ConfigGuard() { PyConfig_Clear(&config); }
  ConfigGuard(const ConfigGuard&) = delete;
  ConfigGuard& operator=(const ConfigGuard&) = delete;
};

void start_interpreter(const StartOptions& options) {
  if (Py_IsInitialized()) {
    throw InterpreterError("cannot start the embedded Python: an interpreter already runs in this process");
  }
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
  check(Py_PreInitialize(&preconfig), "pre-initialization");

  ConfigGuard guard;
  PyConfig& config = guard.config;
  config.write_bytecode = 0;
  config.install_signal_handlers = 0;
  config.site_import = options.import_site ? 1 : 0;
  check(PyConfig_SetBytesString(&config, &config.program_name, BREVANE_PYTHON_EXECUTABLE),
        "program name");
  check(PyConfig_SetBytesString(&config, &config.home, BREVANE_PYTHON_HOME), "home");
  try {
    // pybind11 clears the config itself on every path; ours is then empty.
    py::initialize_interpreter(&config, 0, nullptr, /*add_program_dir_to_path=*/false);
  } catch (const std::exception& e) {
    throw InterpreterError(std::string("cannot start the embedded Python: ") + e.what());
  }
  // pybind11's internals are set up while the GIL is held: GilLocks on other
  // threads would otherwise race to create them without it. Then the starting
  // thread gives the GIL up for good, as gil_scoped_release does.
  py::detail::get_internals();
  PyEval_SaveThread();
}

}  // namespace

void ensure_interpreter(const StartOptions& options) {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [&options] {
    try {
      start_interpreter(options);
    } catch (const InterpreterError& e) {
      failure = e.what();
    }
  });
  if (failure) throw InterpreterError(*failure);
}

// Hidden like pybind11's own types, which it holds.
struct __attribute__((visibility("hidden"))) GilLock::Held {
  py::gil_scoped_acquire acquire;
};

GilLock::GilLock() {
  ensure_interpreter();
  held_ = std::make_unique<Held>();
}

GilLock::~GilLock() = default;

std::vector<std::string> builtin_names() {
  GilLock gil;
  std::vector<std::string> names;
  auto listing = py::module_::import("builtins").attr("__dict__");
  for (auto item : py::reinterpret_borrow<py::dict>(listing)) {
    names.push_back(py::cast<std::string>(item.first));
  }
  return names;
}

}  // namespace serve::python
