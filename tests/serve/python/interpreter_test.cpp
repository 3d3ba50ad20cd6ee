/*
 * Tests the Python interpreter embedded in the executable and the lists of builtin names built on
 * it. Taking a GilLock starts the interpreter if need be and holds its lock, so every test that
 * runs Python code takes one first. The checks cover extension modules, isolation from the
 * caller's environment, use from several threads, and which builtin names count as allowed.
 */
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "serve/python/interpreter.h"
#include "serve/python/sandbox_builtins.h"

#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace py = pybind11;
using serve::python::GilLock;

namespace {

// Evaluates an expression and converts the result to T; the caller must already hold a GilLock.
template <typename T>
T eval(const char* expression) {
  return py::eval(expression).cast<T>();
}

}  // namespace

// The interpreter is linked into the executable; the standard library's
// extension modules (lib-dynload) find its C API there.
TEST(Interpreter, LoadsTheStandardLibrarysExtensionModules) {
  GilLock gil;
  py::exec("import _json, _decimal, _ctypes, math");
  // Decimal arithmetic gives the exact sum 3.305, so the compiled module is not just imported but
  // used.
  EXPECT_EQ(eval<std::string>("str(_decimal.Decimal('1.10') + _decimal.Decimal('2.205'))"), "3.305");
  // The path shows that the module was loaded as a shared file, the case in which it must find the
  // C API inside this executable.
  EXPECT_NE(eval<std::string>("_json.__file__").find("/lib-dynload/"), std::string::npos);
}

// Each test runs in its own process under ctest, so this start is the first
// one: the variables below would steer a non-isolated interpreter.
TEST(Interpreter, StartsDebianPythonIsolatedFromTheEnvironment) {
  testing_support::TempDir dir;
  dir.write("brevane_canary.py", "VALUE = 1\n");
  // Has to be set before the GilLock below, because the interpreter reads these variables only
  // while it starts.
  testing_support::EnvGuard env({{"PYTHONPATH", dir.path().string()},
                                 {"PYTHONHOME", "/nonexistent"},
                                 {"PYTHONSAFEPATH", std::nullopt}});
  GilLock gil;
  py::exec("import sys, ast, site");
  // Major times 100 plus minor, so 311 stands for Python 3.11.
  EXPECT_EQ(eval<int>("sys.version_info[0] * 100 + sys.version_info[1]"), 311);
  EXPECT_EQ(eval<std::string>("sys.base_prefix"), "/usr");
  EXPECT_EQ(eval<std::string>("ast.__file__"), "/usr/lib/python3.11/ast.py");
  EXPECT_EQ(eval<int>("sys.flags.isolated"), 1);
  EXPECT_EQ(eval<int>("sys.flags.utf8_mode"), 1);
  EXPECT_TRUE(eval<bool>("sys.dont_write_bytecode"));
  EXPECT_FALSE(eval<bool>("site.ENABLE_USER_SITE"));
  auto path = eval<std::vector<std::string>>("sys.path");
  for (const auto& entry : path) {
    EXPECT_EQ(entry.find(dir.path().string()), std::string::npos) << entry;
    EXPECT_EQ(entry.find(".pyenv"), std::string::npos) << entry;
  }
  EXPECT_NE(std::find(path.begin(), path.end(), "/usr/lib/python3.11"), path.end());
  // The module does exist in the folder named by PYTHONPATH, so the failed import shows that the
  // variable was ignored.
  EXPECT_THROW(py::exec("import brevane_canary"), py::error_already_set);
}

TEST(Interpreter, FirstStartAndGilWorkFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  {
    // The lock is confined to this block. Held any longer, it would keep the workers from ever
    // running while this thread waits for them in join().
    GilLock gil;
    py::exec("import builtins, itertools\nbuiltins._brevane_count = itertools.count()");
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        GilLock gil;
        GilLock nested;  // re-entrant on one thread
        // One C-level step: the interpreter may switch threads between the
        // bytecodes of a Python read-modify-write, never inside next().
        py::exec("next(__import__('builtins')._brevane_count)");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  GilLock gil;
  // The counter starts at 0 and the workers take 8 * 200 = 1600 values, 0 to 1599, so the next one
  // is 1600 only if no step was lost or doubled.
  EXPECT_EQ(eval<int>("next(__import__('builtins')._brevane_count)"), kThreads * kRounds);
  // Removes the helper again, since the builtins module is shared by everything that runs in this
  // process.
  py::exec("del __import__('builtins')._brevane_count");
}

TEST(Interpreter, BuiltinNamesAreTheWholeBuiltinNamespace) {
  auto names = serve::python::builtin_names();
  // The list mixes functions, exception types, constants and the double-underscore hooks. exit and
  // help are put there by the site module, so they appear only if site was loaded.
  for (const char* expected : {"print", "open", "Exception", "ValueError", "NotImplemented",
                               "__import__", "__build_class__", "True", "exit", "help"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

TEST(SafeBuiltins, AreFortySixRealBuiltinsWithoutDangerousOnes) {
  EXPECT_EQ(serve::python::SAFE_BUILTIN_NAMES.size(), 46u);
  auto names = serve::python::builtin_names();
  // Every allowed name must also exist in the real builtins, so a misspelled entry in the list
  // cannot go unnoticed.
  for (std::string_view safe : serve::python::SAFE_BUILTIN_NAMES) {
    EXPECT_NE(std::find(names.begin(), names.end(), safe), names.end()) << safe;
    EXPECT_TRUE(serve::python::is_safe_builtin(safe));
  }
  // These names must stay off the list; adding one of them there fails this test.
  for (const char* denied : {"print", "open", "input", "eval", "exec", "compile", "globals", "locals",
                             "vars", "dir", "setattr", "delattr", "__import__", "__build_class__",
                             "id", "object", "super", "slice", "Exception", "BaseException"}) {
    EXPECT_FALSE(serve::python::is_safe_builtin(denied)) << denied;
  }
}
