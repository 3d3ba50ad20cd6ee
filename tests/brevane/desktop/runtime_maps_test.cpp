// The desktop libraries stay out of every component of the real runtime but
// the tray and the status window: the combined service, a worker child of
// a live run, a command-line command and the MCP server, each read from
// outside through /proc/<pid>/maps while it works.
#include "brevane/orchestration/service_folder.h"
#include "brevane/process/process_manager.h"
#include "testing/child_environment.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brevane::desktop {
namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;
using Clock = std::chrono::steady_clock;

constexpr const char* DESKTOP_LIBRARIES[] = {
    "libgtk-3.so",  "libgdk-3.so",   "libgdk_pixbuf-2.0.so", "libayatana-", "libdbusmenu-", "libtk8.6.so",
    "libtcl8.6.so", "libsecret-1.so", "libglib-2.0.so",      "libgio-2.0.so", "libgobject-2.0.so", "libX11.so"};

// The desktop libraries process `pid` maps.
std::set<std::string> desktop_libraries_of(pid_t pid) {
  const std::string maps = testing_support::read_proc_file(pid, "maps");
  EXPECT_NE(maps.find("brevane-runtime"), std::string::npos) << "cannot read the maps of " << pid;
  std::set<std::string> found;
  for (const char* library : DESKTOP_LIBRARIES) {
    if (maps.find(std::string("/") + library) != std::string::npos) found.insert(library);
  }
  return found;
}

// The processes whose parent is `pid`, and theirs, that run `exe`.
std::vector<pid_t> runtime_descendants(pid_t pid, const fs::path& exe) {
  std::vector<pid_t> found;
  for (pid_t child : testing_support::children_of(pid)) {
    std::error_code error;
    if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error), exe, error)) found.push_back(child);
    for (pid_t grandchild : runtime_descendants(child, exe)) found.push_back(grandchild);
  }
  return found;
}

// The combined service's process, from the folder's discovery file.
pid_t service_pid(const fs::path& app) {
  const auto services = nlohmann::json::parse(testing_support::read_file(app / ".tmp" / "run" / "services.json"), nullptr, false);
  return services.is_object() && services.contains("combined") ? services["combined"].value("pid", 0) : 0;
}

TEST(DesktopLibraries, NoOtherComponentOfTheRuntimeMapsThem) {
  testing_support::ServiceFolder folder;
  folder.up({.start_runner = true});
  const pid_t service = service_pid(folder.path());
  ASSERT_GT(service, 0);
  const fs::path runtime = fs::canonical(BREVANE_RUNTIME_EXE);

  pm::StartOptions options;
  options.env = testing_support::isolated_environment(pm::current_environment());
  (*options.env)["ZURAZA_APP_DIR"] = folder.path().string();
  options.stdin_stream = pm::Stream::pipe();
  options.stdout_stream = pm::Stream::pipe();
  options.stderr_stream = pm::Stream::null();
  pm::Child mcp = pm::popen_hidden({BREVANE_RUNTIME_EXE, "brevane.mcp_server"}, options);
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
  ASSERT_EQ(::write(mcp.stdin_pipe().get(), initialize.data(), initialize.size()), static_cast<ssize_t>(initialize.size()));
  char first;
  ASSERT_EQ(::read(mcp.stdout_pipe().get(), &first, 1), 1);  // it answered, so it is fully started
  EXPECT_EQ(desktop_libraries_of(mcp.pid()), std::set<std::string>{}) << "the MCP server";

  // A command-line live run of a script that runs until its time limit.
  const fs::path script = folder.write("spin.py", "def run(app):\n    while True:\n        pass\n");
  options.stdin_stream = pm::Stream::null();
  options.stdout_stream = pm::Stream::null();
  pm::Child command = pm::popen_hidden(
      {BREVANE_RUNTIME_EXE, "brevane.__main__", "run", "--file", script.string(), "--timeout-s", "20"}, options);
  std::vector<pid_t> workers;
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); workers.empty() && Clock::now() < deadline;) {
    ASSERT_FALSE(command.poll()) << "the run command ended early";
    workers = runtime_descendants(service, runtime);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(workers.empty()) << "no worker child appeared";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the worker is running the script by now
  for (pid_t worker : runtime_descendants(service, runtime)) {
    EXPECT_EQ(desktop_libraries_of(worker), std::set<std::string>{}) << "worker " << worker;
  }
  EXPECT_EQ(desktop_libraries_of(command.pid()), std::set<std::string>{}) << "the run command";
  EXPECT_EQ(desktop_libraries_of(service), std::set<std::string>{}) << "the combined service";
}

}  // namespace
}  // namespace brevane::desktop
