// The `brevane` command of the application folder, started as a user would:
// its standard streams and exit status.
#include "brevane/process/process_manager.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using brevane::process_manager::CompletedProcess;
using brevane::process_manager::RunOptions;
using testing_support::TempDir;

CompletedProcess brevane(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(BREVANE_TEST_APP_DIR) + "/brevane");
  RunOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(30);
  return brevane::process_manager::run_hidden(args, options);
}

const std::string FIXTURE_LOGS = std::string(BREVANE_SOURCE_DIR) + "/tests/fixtures/analytics";

TEST(BrevaneCommand, UsageErrorsExitTwoWithNothingOnStandardOutput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"frobnicate"}, {"config"}, {"--json-out", "doctor"}, {"sdk", "--section", "x"}}) {
    const auto done = brevane(args);
    EXPECT_EQ(done.returncode, 2);
    EXPECT_EQ(done.stdout_text, "");
    EXPECT_NE(done.stderr_text.find("usage: brevane"), std::string::npos) << done.stderr_text;
  }
  const auto help = brevane({"--help"});
  EXPECT_EQ(help.returncode, 0);
  EXPECT_NE(help.stdout_text.find("restart"), std::string::npos);
}

TEST(BrevaneCommand, SdkPrintsTheDocumentationAsTextOrJson) {
  const auto text = brevane({"sdk", "--section", "cli"});
  EXPECT_EQ(text.returncode, 0);
  EXPECT_TRUE(text.stdout_text.starts_with("# CLI Reference\n\nCommon commands:\n")) << text.stdout_text;
  EXPECT_TRUE(text.stdout_text.ends_with("multipart upload, not multiline JSON.\n"));
  const auto json = brevane({"sdk", "--json-out", "--section", "security"});
  ASSERT_EQ(json.returncode, 0);
  EXPECT_TRUE(json.stdout_text.starts_with("{\n  \"sections\": [\n    {\n      \"name\": \"security\","));
  EXPECT_EQ(nlohmann::json::parse(json.stdout_text)["sections"][0]["title"], "Security And Limits");
}

TEST(BrevaneCommand, AnalyticsAsTextJsonOrPage) {
  const auto text = brevane({"analytics", "--log-dir", FIXTURE_LOGS});
  EXPECT_EQ(text.returncode, 0);
  EXPECT_NE(text.stdout_text.find("\nevents: 17 errors: 3\n"), std::string::npos) << text.stdout_text;
  const auto json = brevane({"analytics", "--json-out", "--log-dir", FIXTURE_LOGS});
  EXPECT_EQ(nlohmann::json::parse(json.stdout_text)["unique_code_hashes"], 6);
  TempDir tmp;
  const std::string page = (tmp.path() / "out" / "analytics.html").string();
  const auto html = brevane({"analytics", "--json-out", "--log-dir", FIXTURE_LOGS, "--html-out", page});
  EXPECT_EQ(html.returncode, 0);
  EXPECT_EQ(html.stdout_text, page + "\n");
  EXPECT_TRUE(std::filesystem::exists(page));
  const auto empty = brevane({"analytics", "--html-out", "", "--log-dir", FIXTURE_LOGS});
  EXPECT_TRUE(empty.stdout_text.starts_with("log_dir: "));
}

}  // namespace
