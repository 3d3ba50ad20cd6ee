// The process's one embedded CPython 3.11 interpreter: started once, on first
// use, from whichever thread needs it, and never finalized.
//
// The interpreter is Debian's /usr/bin/python3.11 installation, started in
// isolated mode: PYTHONHOME, PYTHONPATH and every other PYTHON* variable are
// ignored, the user site folder is off, no bytecode is written, no signal
// handlers are installed and the UTF-8 mode is on. Its standard library is
// found from the installation prefix fixed at build time.
//
// GIL contract: after the start no thread holds the GIL. Any code that touches
// Python objects (pybind11 included) holds a GilLock for as long as it uses
// them, destroys every Python object before the lock goes away and turns
// Python errors (pybind11::error_already_set) into C++ values or exceptions of
// its own inside that scope:
//
//   serve::python::GilLock gil;      // starts the interpreter when needed
//   pybind11::module_::import("ast");
//
// GilLock may be taken on any thread, also on threads that Python did not
// create, and nested on one thread. It is pybind11's own gil_scoped_acquire, so
// pybind11's internal lock taking (error cleanup among it) agrees with it on
// which thread state belongs to the thread; nothing else takes the GIL. Python code then runs one thread at a
// time; other threads wait in the GilLock constructor.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace serve::python {

// The interpreter could not be started (for example its standard library is
// missing). Every later call reports the same failure again.
class InterpreterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the interpreter starts; only the first start in a process counts.
struct StartOptions {
  // The site module (the site-packages folders on sys.path, .pth files,
  // sitecustomize, the builtins exit, quit, help...). A process that never
  // imports from the site-packages folders starts faster without it.
  bool import_site = true;
};

// Starts the interpreter unless it runs already. Thread-safe; concurrent
// callers wait until the first start has finished. Throws InterpreterError.
void ensure_interpreter(const StartOptions& options = {});

// Holds the GIL for the current thread for its lifetime, starting the
// interpreter first when needed. Not copyable or movable: it belongs to the
// scope and thread that took it.
class GilLock {
 public:
  GilLock();
  ~GilLock();
  GilLock(const GilLock&) = delete;
  GilLock& operator=(const GilLock&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// Every name of the interpreter's builtins module, as dir(builtins) lists
// them: functions, types, exception classes and constants, also the names
// the site module adds (exit, quit, help, ...). Read anew on every call;
// takes the GIL itself.
std::vector<std::string> builtin_names();

}  // namespace serve::python
