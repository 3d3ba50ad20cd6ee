// The tray process driven through its headless shell, against the real
// context service in an application folder of the test's own. The folder's
// runtime hands the combined service to the real runtime as a context
// service (this build serves no live runner); the runner is a stand-in of
// this test, reached through ZURAZA_RUNNER_URL.
#include "brevane/net/app/app.h"
#include "brevane/net/server/server.h"
#include "brevane/orchestration/managed_service.h"
#include "brevane/process/liveness.h"
#include "brevane/process/process_manager.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace brevane::tray {
namespace {

namespace fs = std::filesystem;
namespace orch = brevane::orchestration;
namespace pm = brevane::process_manager;
using Json = nlohmann::json;
using testing_support::TempDir;

constexpr auto PATIENCE = std::chrono::seconds(90);

class RunnerStandIn {
 public:
  RunnerStandIn() {
    app_.get("/healthz", [](brevane::net::Request&) -> brevane::net::HandlerResult {
      return nlohmann::ordered_json{{"ok", true}, {"zuraza_reachable", true}, {"application_name", "stand-in"}};
    });
    server_.start("127.0.0.1", 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  brevane::net::App app_{"runner stand-in", "0"};
  brevane::net::Server server_{app_};
};

class TrayApp {
 public:
  TrayApp() {
    tmp_.write_script("brevane-runtime/brevane-runtime",
                      "#!/bin/sh\n"
                      "if [ \"$1\" = serve.run_server ] && [ \"$2\" = combined ]; then\n"
                      "  shift 2; exec '" BREVANE_RUNTIME_EXE "' serve.run_server context \"$@\"\nfi\n"
                      "exec '" BREVANE_RUNTIME_EXE "' \"$@\"\n");
    fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", tmp_.path() / "data");
  }
  ~TrayApp() {
    for (const char* name : {"embed", "combined", "runner", "hosted"}) orch::stop_service(path(), name);
  }
  const fs::path& path() const { return tmp_.path(); }

 private:
  TempDir tmp_;
};

// The file's bytes; empty while it does not exist.
std::string read_all(const fs::path& path) {
  std::string text;
  brevane::process_manager::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The tray as its own process, with no desktop session.
class TrayProcess {
 public:
  TrayProcess(const fs::path& app, const std::string& runner_url) : app_(app) {
    pm::Environment env = pm::current_environment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "ZURAZA_CONTEXT_URL", "BREVANE_HOME"}) env.erase(name);
    env["ZURAZA_APP_DIR"] = app.string();
    env["ZURAZA_RUNNER_URL"] = runner_url;
    env["ZURAZA_EMBED_URL"] = "http://127.0.0.1:9";
    env["XDG_CONFIG_HOME"] = (app / "config").string();
    pm::StartOptions options;
    options.env = env;
    options.stdin_stream = pm::Stream::null();
    child_.emplace(pm::popen_hidden({BREVANE_RUNTIME_EXE, "brevane.__main__", "tray"}, options));
  }
  ~TrayProcess() {
    if (child_ && !child_->returncode()) child_->kill();
  }

  // The complete lines written so far.
  std::vector<Json> events() const {
    std::vector<Json> out;
    std::string text = read_all(app_ / ".tmp" / "tray" / "events.jsonl");
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
      if (end > 0) out.push_back(Json::parse(text.substr(0, end)));
      text.erase(0, end + 1);
    }
    return out;
  }
  void choose(const std::string& choice) const {
    std::ofstream(app_ / ".tmp" / "tray" / "control", std::ios::app) << choice << '\n';
  }
  // The first event from index `from` on that matches, asking for a fresh
  // probe every second while waiting.
  std::pair<std::size_t, Json> await(std::size_t from, const std::function<bool(const Json&)>& match,
                                     bool refresh = true) const {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto all = events();
      for (std::size_t i = from; i < all.size(); ++i) {
        if (match(all[i])) return {i, all[i]};
      }
      if (refresh && fs::exists(app_ / ".tmp" / "tray" / "control")) choose("Refresh now");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::ostringstream seen;
    for (const auto& e : events()) seen << e.dump() << '\n';
    ADD_FAILURE() << "no matching event; events:\n" << seen.str();
    return {events().size(), Json()};
  }
  std::optional<int> wait_exit() { return child_->wait_for(std::chrono::seconds(60)); }

 private:
  fs::path app_;
  std::optional<pm::Child> child_;
};

bool icon_with(const Json& e, const std::string& status) {
  return e.value("event", "") == "icon" && e.value("status", "") == status;
}

TEST(TrayProcess, FollowsTheServicesAndRunsTheMenu) {
  TrayApp app;
  RunnerStandIn runner;
  TrayProcess tray(app.path(), runner.url());

  auto [i, first] = tray.await(0, [](const Json& e) { return e.value("event", "") == "icon"; }, false);
  EXPECT_EQ(first.value("op", ""), "add");
  EXPECT_EQ(first.value("tip", ""), "BREVANE: starting...");
  EXPECT_EQ(first.value("centre", ""), "#ffc400");
  EXPECT_EQ(first.value("border", ""), "#a56a00");

  // The service on its own port counts as running: its address comes from services.json.
  auto [up_at, up] = tray.await(i + 1, [](const Json& e) { return icon_with(e, "ok"); });
  EXPECT_EQ(up.value("centre", ""), "#00b050");
  EXPECT_EQ(up.value("border", ""), "#005600");
  EXPECT_EQ(up.value("tip", "").rfind("BREVANE: ", 0), 0u);
  EXPECT_EQ(up.value("tip", "").find("Context service"), std::string::npos) << up.dump();
  const auto first_pid = orch::running_pid(app.path(), "combined");
  ASSERT_TRUE(first_pid);

  // "Stop services": the next step finds nothing and starts it again.
  tray.choose("Stop services");
  auto [menu_at, menu] = tray.await(up_at, [](const Json& e) { return e.value("event", "") == "menu"; }, false);
  EXPECT_EQ(menu, (Json{{"event", "menu"}, {"id", 1004}, {"label", "Stop services"}}));
  auto [warn_at, warned] = tray.await(menu_at, [](const Json& e) {
    return e.value("event", "") == "icon" && e.value("tip", "").find("Tray supervisor: warn") != std::string::npos;
  });
  EXPECT_NE(warned.value("status", ""), "ok");
  EXPECT_FALSE(pm::process_alive(*first_pid));
  std::tie(up_at, up) = tray.await(warn_at, [](const Json& e) { return icon_with(e, "ok"); });

  // Stopped behind the tray's back: brought back as a crash.
  const auto second_pid = orch::running_pid(app.path(), "combined");
  ASSERT_TRUE(second_pid);
  const std::size_t before_stop = tray.events().size();
  orch::stop_service(app.path(), "combined");
  std::optional<pid_t> third_pid;
  std::tie(up_at, up) = tray.await(before_stop, [&](const Json& e) {
    third_pid = orch::running_pid(app.path(), "combined");
    return icon_with(e, "ok") && third_pid && *third_pid != *second_pid;
  });
  ASSERT_TRUE(third_pid);

  // "Restart all" replaces the service.
  tray.choose("Restart all");
  tray.await(up_at, [](const Json& e) { return e.value("label", "") == "Restart all"; }, false);
  std::tie(up_at, up) = tray.await(up_at, [&](const Json& e) {
    const auto pid = orch::running_pid(app.path(), "combined");
    return icon_with(e, "ok") && pid && *pid != *third_pid;
  });
  EXPECT_FALSE(pm::process_alive(*third_pid));

  // A component the runtime cannot run is reported, and the tray goes on.
  tray.choose("Start embed server");
  auto [failed_at, failed] = tray.await(up_at, [](const Json& e) { return e.value("event", "") == "failure"; }, false);
  EXPECT_EQ(failed.value("action", ""), "Start embed server");
  EXPECT_NE(failed.value("message", "").find("embed server exited at once with status 1"), std::string::npos)
      << failed.dump();

  // Without a display the status window cannot start, and the tray says so.
  tray.choose("double-click");
  std::tie(failed_at, failed) = tray.await(failed_at + 1, [](const Json& e) { return e.value("event", "") == "failure"; }, false);
  EXPECT_EQ(failed.value("action", ""), "Open dashboard");
  EXPECT_EQ(failed.value("message", ""), "status window exited at once with status 1");

  const auto last_pid = orch::running_pid(app.path(), "combined");
  ASSERT_TRUE(last_pid);
  tray.choose("Exit");
  tray.await(failed_at, [](const Json& e) { return e == Json{{"event", "icon"}, {"op", "remove"}}; }, false);
  EXPECT_EQ(tray.wait_exit(), 0);
  EXPECT_FALSE(orch::is_running(app.path(), "combined"));
  EXPECT_FALSE(pm::process_alive(*last_pid));
  std::size_t removes = 0;
  for (const auto& e : tray.events()) removes += e.value("op", "") == "remove";
  EXPECT_EQ(removes, 1u);
}

}  // namespace
}  // namespace brevane::tray
