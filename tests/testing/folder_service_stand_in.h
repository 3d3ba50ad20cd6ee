// A process that an application folder takes for its own service: its
// command line runs the folder's runtime with the server launcher for that
// folder, while it only sleeps. Tests publish its pid in services.json for
// services of their own (fake HTTP peers in the test process); the process
// group ends with the object.
//
//   FolderServiceStandIn service(app.path());
//   discovery::write_many(app.path(), {{"context", {{"url", peer.url()}, {"pid", service.pid()}}}});
#pragma once

#include "brevane/process/child.h"
#include "brevane/process/process_manager.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class FolderServiceStandIn {
 public:
  explicit FolderServiceStandIn(const std::filesystem::path& app_dir, const std::string& kind = "combined")
      : FolderServiceStandIn(std::vector<std::string>{(app_dir / "brevane-runtime" / "brevane-runtime").string(),
                                                      "serve.run_server", kind, "--app-dir", app_dir.string()}) {}
  // A sleeping process whose command line holds `args` after the shell's
  // own, started in `cwd` (empty: this process's) with this process's
  // environment and `env` laid over it.
  explicit FolderServiceStandIn(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {},
                                const std::filesystem::path& cwd = {})
      : child_(start(args, env, cwd)) {
    await_command_line();
  }

  pid_t pid() const { return child_.pid(); }

 private:
  static brevane::process_manager::Child start(const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env,
                                               const std::filesystem::path& cwd) {
    // The shell stays (a last command would replace it), so its arguments
    // remain the process's command line.
    std::vector<std::string> command{"/bin/sh", "-c", "sleep 600; exit 0"};
    command.insert(command.end(), args.begin(), args.end());
    brevane::process_manager::StartOptions options;
    if (!cwd.empty()) options.cwd = cwd;
    if (!env.empty()) {
      options.env = brevane::process_manager::current_environment();
      for (const auto& [name, value] : env) (*options.env)[name] = value;
    }
    return brevane::process_manager::popen_hidden(command, options, {.new_process_group = true});
  }

  // posix_spawn returns while the kernel still sets up the new program, and
  // until then /proc/<pid>/cmdline reads empty.
  void await_command_line() const {
    const auto path = std::filesystem::path("/proc") / std::to_string(pid()) / "cmdline";
    for (int tries = 0; tries < 500; ++tries) {
      std::ifstream in(path);
      if (in.get() != std::ifstream::traits_type::eof()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  brevane::process_manager::Child child_;
};

}  // namespace testing_support
