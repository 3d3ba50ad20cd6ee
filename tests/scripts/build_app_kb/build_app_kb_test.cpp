/*
 * Runs the finished tool as a separate process and checks its exit status, both output streams and
 * the files it leaves. Each test has its own temporary working directory, and ZURAZA_KB names the
 * folder that holds the default source and output. Status 1 stands for bad data or a missing file,
 * 2 for a usage error.
 */
#include "scripts/tool_run.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

using testing_support::read_file;
using testing_support::run_tool;
using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(BuildAppKb, SampleSourceBuildsTheCommittedFile) {
  TempDir dir;
  const fs::path data = fs::path(BREVANE_SOURCE_DIR) / "data";
  // The source comes from the repository's data folder, while the relative --out lands in the
  // temporary directory.
  auto done = run_tool(BUILD_APP_KB_EXE, {"--out", "fresh.jsonl"}, dir.path(), {{"ZURAZA_KB", data.string()}});
  ASSERT_EQ(done.returncode, 0) << done.stderr_text;
  EXPECT_TRUE(done.stdout_text.starts_with("validated ")) << done.stdout_text;
  EXPECT_TRUE(done.stdout_text.ends_with(" values: fresh.jsonl\n")) << done.stdout_text;
  // Compares bytes, so a change to the sample source or to the output format also needs the
  // committed file regenerated.
  EXPECT_EQ(read_file(dir.path() / "fresh.jsonl"), read_file(data / "app_kb/app_constants.jsonl"));

  // Check mode reads the default output under ZURAZA_KB and prints the same line.
  auto check = run_tool(BUILD_APP_KB_EXE, {"--check"}, dir.path(), {{"ZURAZA_KB", data.string()}});
  ASSERT_EQ(check.returncode, 0) << check.stderr_text;
  // Cuts both lines at the first colon and space: the counts must agree, but the paths after them
  // differ.
  EXPECT_EQ(check.stdout_text.substr(0, check.stdout_text.find(": ")),
            done.stdout_text.substr(0, done.stdout_text.find(": ")));
}

TEST(BuildAppKb, FailedRunsLeaveTheOutputAndPrintNoSummary) {
  TempDir dir;
  const auto out = dir.write("kb/app_kb/app_constants.jsonl", "previous\n");
  dir.write("kb/app_kb/source/app_constants.json", R"({"schema_version": 1, "groups": [{"name": "A"}]})");
  auto failed = run_tool(BUILD_APP_KB_EXE, {}, dir.path(), {{"ZURAZA_KB", "kb"}});
  EXPECT_EQ(failed.returncode, 1);
  EXPECT_EQ(failed.stdout_text, "");
  EXPECT_EQ(failed.stderr_text, "groups[0]: missing version\n");
  // The old content survives because the source is checked before the output is replaced.
  EXPECT_EQ(read_file(out), "previous\n");

  auto missing = run_tool(BUILD_APP_KB_EXE, {"--source", "nope.json"}, dir.path(), {{"ZURAZA_KB", "kb"}});
  EXPECT_EQ(missing.returncode, 1);
  EXPECT_NE(missing.stderr_text.find("nope.json"), std::string::npos);

  // An empty output file is valid and is reported as zero groups.
  dir.write("empty.jsonl", "");
  auto empty = run_tool(BUILD_APP_KB_EXE, {"--check", "--out", "empty.jsonl"}, dir.path());
  EXPECT_EQ(empty.returncode, 0);
  EXPECT_EQ(empty.stdout_text, "validated 0 app-constant groups / 0 values: empty.jsonl\n");
}

TEST(BuildAppKb, UsageErrorsAndHelp) {
  TempDir dir;
  // An unknown option, an option without its value, and a stray positional argument.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--out"}, {"x"}}) {
    auto done = run_tool(BUILD_APP_KB_EXE, args, dir.path());
    EXPECT_EQ(done.returncode, 2) << args[0];
    EXPECT_NE(done.stderr_text.find("usage: build_app_kb [-h] [--source SOURCE] [--out OUT] [--check]"),
              std::string::npos);
  }
  auto help = run_tool(BUILD_APP_KB_EXE, {"--help"}, dir.path());
  EXPECT_EQ(help.returncode, 0);
  EXPECT_NE(help.stdout_text.find("validate generated JSONL only"), std::string::npos);
}
