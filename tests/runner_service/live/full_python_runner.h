// The real runner serving an application folder whose runtime is
// full_python_worker_child (the worker child with all of the interpreter's
// builtins): the scripts of a test that uses it already have os, ctypes and
// the rest, and act from inside a child confined as the runtime's own.
#pragma once

#include "runner_service/live/launched_runner.h"
#include "testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace runner_service::testing {

// An application folder whose runtime folder holds the full-Python child
// as its runtime, the real simulator and a file the child may read.
struct FullPythonApp {
  testing_support::TempDir dir;
  fs::path runtime = dir.path() / "brevane-runtime";
  fs::path kept = runtime / "kept.txt";

  explicit FullPythonApp(std::optional<uid_t> owner) {
    fs::create_directory(runtime);
    fs::create_symlink(FULL_PYTHON_CHILD, runtime / "brevane-runtime");
    fs::create_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path() / "zuraza-simulator", runtime / "zuraza-simulator");
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", dir.path() / "data");
    std::ofstream(kept) << "mode, owner, times and attributes stay";
    for (const fs::path& path : {dir.path(), runtime, kept}) {
      ::chmod(path.c_str(), path == kept ? 0644 : 0755);
      if (owner) ::lchown(path.c_str(), *owner, *owner);
    }
  }
};

// How the service starts its children.
enum class Start { warm, cold };

inline const char* start_name(Start start) { return start == Start::warm ? "Warm" : "Cold"; }

// The options of a runner serving `app`, starting its children as `start`
// says, with `env` added to its environment.
inline LaunchedService::Options full_python_options(const FullPythonApp& app, Start start,
                                                    std::map<std::string, std::string> env = {}) {
  env.emplace("ZURAZA_RUNNER_WARM_WORKER", start == Start::warm ? "1" : "0");
  LaunchedService::Options options = runner_options(std::move(env));
  options.app_dir = app.dir.path();
  return options;
}

}  // namespace runner_service::testing
