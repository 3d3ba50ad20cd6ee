// The warm C# compiler in a fresh application folder made of the runtime
// folder and the bundled knowledge base, as the real service starts it.
#include "launched_service.h"

#include "testing/processes.h"
#include "testing/programs.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using testing::LaunchedService;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether a child of `parent` runs the helper assembly.
bool helper_runs_under(pid_t parent) {
  for (pid_t child : testing_support::children_of(parent)) {
    // The process is the mono runtime with the assembly as an argument, so the whole command line
    // is searched rather than the program name.
    if (testing_support::read_proc_file(child, "cmdline").find("csharp_compile_helper.exe") != std::string::npos) return true;
  }
  return false;
}

TEST(WarmCompilerEndToEnd, StartsWithTheServiceAndAnswersTheChecks) {
  if (!fs::exists(fs::path(BREVANE_RUNTIME_EXE).parent_path() / "csharp_compile_helper.exe") ||
      !testing_support::on_path("mono")) {
    GTEST_SKIP() << "the build made no warm compiler (mono and mcs are needed)";
  }
  LaunchedService service({.with_runtime_link = true});
  const std::string url = service.wait_for_url();
  HttpClient http;
  // The health answer must name the warm compiler before any check has been sent.
  const auto compiler = http.get(url + "/healthz").json()["compiler"];
  EXPECT_EQ(compiler["checks"], "warm_compiler") << compiler.dump();
  EXPECT_EQ(compiler["available"], true) << compiler.dump();

  // The helper may appear some time after the service answers, so it is polled for up to 30 s. No
  // check has been posted yet, so a helper seen here was not started by one.
  bool started = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30); !started && Clock::now() < deadline;) {
    started = helper_runs_under(service.pid());
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(started) << "no warm compiler before the first check";

  // The misspelt member makes the compiler report CS1061, which shows that the check really
  // reached it.
  const auto verdict =
      http.post_json(url + "/v1/verify-code", {{"code", "def run(app):\n    return app.ActiveDocumnt\n"}}).json();
  EXPECT_EQ(verdict["passed"], false);
  ASSERT_FALSE(verdict["diagnostics"].empty()) << verdict.dump();
  EXPECT_EQ(verdict["diagnostics"][0]["code"], "CS1061") << verdict.dump();
  // Looks for a running helper after the check; it does not compare process ids with the earlier
  // one.
  EXPECT_TRUE(helper_runs_under(service.pid())) << "the check ended the warm compiler";
}

}  // namespace
}  // namespace serve::api
