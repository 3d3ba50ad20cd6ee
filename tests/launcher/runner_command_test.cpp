// The runner's own command, `brevane-runtime runner_service.app`: its
// arguments, and the real command serving the runner without publishing it.
#include "launcher/runner_command.h"

#include "brevane/net/client/http_client.h"
#include "brevane/runtime/exit_request.h"
#include "serve/http/launched_service.h"
#include "testing/child_environment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace launcher::run_server {
namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;
using brevane::runtime::ExitRequest;
using testing_support::TempDir;

// Unlike the launcher, whose port defaults to 0, this command has a fixed default port. It takes
// neither a kind nor --app-dir, so both are refused as usage errors with status 2.
TEST(RunnerCommandTest, HostAndPortWithTheirDefaults) {
  const RunnerAddress defaults = parse_runner_arguments({});
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_EQ(defaults.port, 8765);
  const RunnerAddress given = parse_runner_arguments({"--host", "localhost", "--port=0"});
  EXPECT_EQ(given.host, "localhost");
  EXPECT_EQ(given.port, 0);
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--port", "x"}, "argument --port: invalid int value: 'x'"},
      {{"--port", "70000"}, "argument --port: port out of range: 70000"},
      {{"--app-dir", "/tmp"}, "--app-dir"},
      {{"runner"}, "runner"},
  };
  for (const auto& [args, error] : refused) {
    try {
      parse_runner_arguments(args);
      ADD_FAILURE() << error;
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status(), 2);
      EXPECT_EQ(e.message().rfind("usage: runner_service.app", 0), 0u) << e.message();
      // The message is searched for a fragment, which is why the last two cases give just the
      // offending argument.
      EXPECT_NE(e.message().find(error), std::string::npos) << e.message();
    }
  }
}

// The URL the command prints once it listens.
std::string printed_url(const fs::path& stdout_file, pm::Child& child) {
  const std::string marker = "live runner running on ";
  // 1500 rounds of 20 ms allow the service about 30 seconds to start.
  for (int i = 0; i < 1500; ++i) {
    const std::string text = serve::api::testing::read_all_file(stdout_file);
    if (const auto at = text.find(marker); at != std::string::npos) {
      return text.substr(at + marker.size(), text.find(' ', at + marker.size()) - at - marker.size());
    }
    // A child that has exited will print nothing more, so the wait ends early.
    if (child.poll()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the runner printed no URL");
}

// Runs the real executable, reads its address from its output, and checks the routes, the absence
// of a discovery file and the exit status.
TEST(RunnerCommandTest, ServesTheRunnerAloneAndPublishesNothing) {
  TempDir app;
  fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), app.path() / "brevane-runtime");
  auto env = testing_support::isolated_environment(pm::current_environment());
  env["ZURAZA_APP_DIR"] = app.path().string();
  // The command needs a configured token to start, as the next test shows.
  env["ZURAZA_RUNNER_TOKEN"] = "standalone-token";
  const fs::path out = app.path() / "stdout.txt";
  // Output goes to a file, not a pipe, so it can be read again and again while the child runs and
  // cannot block it by filling up. The parent's descriptor is closed once the child has started.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pm::StartOptions start;
  start.env = env;
  start.stdin_stream = pm::Stream::null();
  start.stdout_stream = pm::Stream::from_fd(fd);
  // Port 0 lets the system pick a free port, so the printed URL is the only way to learn it.
  pm::Child child = pm::popen_hidden({BREVANE_RUNTIME_EXE, RUNNER_COMMAND, "--port", "0"}, start, {.new_process_group = true});
  ::close(fd);

  const std::string url = printed_url(out, child);
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  {
    brevane::net::HttpClient http;  // closed before the stop, so nothing is left to drain
    const auto health = http.get(url + "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_TRUE(health.json()["ok"].is_boolean()) << health.body;
    const auto description = http.get(url + "/openapi.json").json();
    EXPECT_EQ(description["info"]["title"], "ZURAZA Local Runner");
    EXPECT_EQ(description["servers"][0]["url"], "/");
    // This request carries no token, so it must be turned away before its code runs.
    EXPECT_EQ(http.post_json(url + "/v1/run", {{"code", "def run(app):\n    return 1\n"}}).status, 401);
  }
  // Checked while the runner is still serving; after the stop, a missing file could also mean that
  // an entry had been withdrawn.
  EXPECT_FALSE(fs::exists(app.path() / ".tmp" / "run" / "services.json"));

  ::kill(child.pid(), SIGTERM);
  // Status 0 shows that SIGTERM was handled as an orderly stop, not left to kill the process.
  EXPECT_EQ(child.wait(), 0);
}

TEST(RunnerCommandTest, RefusesToServeWithoutAConfiguredToken) {
  TempDir app;
  auto env = testing_support::isolated_environment(pm::current_environment());
  env["ZURAZA_APP_DIR"] = app.path().string();
  pm::StartOptions start;
  start.env = env;
  start.stdin_stream = pm::Stream::null();
  start.stderr_stream = pm::Stream::pipe();
  pm::Child child = pm::popen_hidden({BREVANE_RUNTIME_EXE, RUNNER_COMMAND, "--port", "0"}, start, {});
  // Collects stderr until the child ends, for at most 30 seconds, so a runner that wrongly kept
  // serving could not hang the test.
  const auto output = child.communicate({}, std::chrono::seconds(30));
  // A missing token ends with status 1, distinct from the 2 of a usage error.
  EXPECT_EQ(child.returncode(), 1);
  EXPECT_NE(output.stderr_text.find("set ZURAZA_RUNNER_TOKEN"), std::string::npos) << output.stderr_text;
}

}  // namespace
}  // namespace launcher::run_server
