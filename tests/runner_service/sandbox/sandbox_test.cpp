/*
 * Checks the whitelist of builtins as rendered source, and how run_worker turns a child process
 * into a JSON result. Small shell scripts play the worker: they receive the job as a file and
 * answer on file descriptor 3 with a line that starts with __RESULT__. The cases cover noise
 * before the result, no result at all, a worker that outlives its limit, and the content of the
 * job file.
 */
#include "runner_service/sandbox/sandbox.h"

#include "brevane/process/process_manager.h"

#include <gtest/gtest.h>

namespace runner_service::sandbox {
namespace {

// The last "sh" fills $0 of the script, so arguments appended after it start at $1. Without it
// they would shift by one and "$2" would no longer name the job file.
worker::WorkerLaunch sh(const std::string& script) {
  return {{"/bin/sh", "-c", script, "sh"}, std::filesystem::temp_directory_path(),
          brevane::process_manager::current_environment()};
}

TEST(Sandbox, BuiltinsSourceRendersTheWhitelist) {
  const std::string source = safe_builtins_source();
  // The exact length catches a change in the middle of the text, which the two checks of its ends
  // would miss.
  EXPECT_EQ(source.size(), 724u);
  EXPECT_EQ(source.substr(0, 27), R"({"abs": abs, "all": all, "a)");
  EXPECT_EQ(source.substr(source.size() - 25), R"("type": type, "zip": zip})");
  EXPECT_EQ(SAFE_BUILTIN_NAMES.size(), 46u);
}

// The first marked line goes to standard output and must be ignored. On descriptor 3, broken JSON
// and an array are skipped, and the object after them is taken.
TEST(Sandbox, RunWorkerTakesTheFirstObjectLine) {
  const auto r = run_worker(
      sh("echo '__RESULT__{\"forged\": 1}'; { echo '__RESULT__{bad'; echo '__RESULT__[1]'; echo '__RESULT__{\"ran\": true}'; } >&3"),
      "x", 10);
  EXPECT_EQ(r, nlohmann::ordered_json({{"ran", true}}));
}

TEST(Sandbox, RunWorkerWithoutAResultOrPastItsLimit) {
  const auto none = run_worker(sh("exit 0"), "x", 10);
  EXPECT_EQ(none["exception_type"], "runner_service.NoResult");
  EXPECT_EQ(none["message"], "worker produced no result; stderr=");
  EXPECT_TRUE(none["traceback_tail"].is_null());
  const auto late = run_worker(sh("sleep 30"), "x", 1);
  EXPECT_EQ(late, nlohmann::ordered_json({{"ran", false}, {"timeout", true}, {"message", "timeout after 1s"}}));
}

TEST(Sandbox, JobFileHasNoSetupSteps) {
  // The worker sends its own job file back: printf writes the marker without a newline, cat adds
  // the file, and echo ends the line. So r holds what run_worker wrote for the worker.
  const auto r = run_worker(sh("{ printf '__RESULT__'; cat \"$2\"; echo; } >&3"), "code", 10);
  EXPECT_EQ(r["setup"], nlohmann::ordered_json::array());
  EXPECT_EQ(r["code"], "code");
}

}  // namespace
}  // namespace runner_service::sandbox
