// An application folder running this build's runtime, driven through the
// real `brevane` command line with a configuration folder of its own; its
// services go `down` when the object ends.
//
//   LocalFolder folder;
//   folder.brevane({"up", "--quiet"});
//   folder.services()["combined"]["url"]
#pragma once

#include "brevane/process/process_manager.h"
#include "testing/child_environment.h"
#include "testing/temp_dir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace launcher::testing {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;
using namespace std::chrono_literals;

class LocalFolder {
 public:
  LocalFolder() {
    fs::create_directories(app());
    fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), app() / "brevane-runtime");
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", app() / "data");
  }
  ~LocalFolder() { brevane({"down", "--app-dir", app().string()}); }
  LocalFolder(const LocalFolder&) = delete;
  LocalFolder& operator=(const LocalFolder&) = delete;

  fs::path app() const { return tmp_.path() / "app"; }
  fs::path services_file() const { return app() / ".tmp" / "run" / "services.json"; }
  nlohmann::json services() const {
    const std::string text = testing_support::read_file(services_file());
    return nlohmann::json::parse(text, nullptr, false);
  }

  // The `brevane` command line, run by `as_user` (setpriv and its options)
  // when given.
  pm::CompletedProcess brevane(const std::vector<std::string>& args,
                               const std::vector<std::string>& as_user = {}) const {
    std::vector<std::string> command = as_user;
    command.insert(command.end(), {BREVANE_RUNTIME_EXE, "brevane.__main__"});
    command.insert(command.end(), args.begin(), args.end());
    return run(command);
  }

  pm::CompletedProcess run(const std::vector<std::string>& command) const {
    pm::RunOptions options;
    options.capture_output = true;
    options.timeout = 120s;
    options.cwd = tmp_.path();
    options.env = testing_support::isolated_environment(pm::current_environment());
    (*options.env)["XDG_CONFIG_HOME"] = (tmp_.path() / "config").string();
    (*options.env)["ZURAZA_APP_DIR"] = app().string();
    return pm::run_hidden(command, options);
  }

  // Lets other users into the temporary folder (the runtime folder stays the owner's).
  void open_to_others() const {
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(app(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }

 private:
  testing_support::TempDir tmp_;
};

}  // namespace launcher::testing
