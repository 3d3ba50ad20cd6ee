// The `brevane` command of the application folder, started as a user would:
// its standard streams and exit status.
#include "brevane/net/client/http_client.h"
#include "brevane/process/process_manager.h"
#include "testing/app_folder.h"
#include "testing/child_environment.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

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

namespace {

namespace fs = std::filesystem;

// The command with its own configuration folder and an application folder
// that runs the real runtime over the bundled knowledge base.
class Workspace {
 public:
  Workspace() { testing_support::link_real_runtime(app()); }
  ~Workspace() { run({"down", "--app-dir", app().string()}); }
  fs::path app() const { return tmp_.path() / "app"; }
  fs::path config_home() const { return tmp_.path() / "config"; }
  CompletedProcess run(std::vector<std::string> args) const {
    args.insert(args.begin(), std::string(BREVANE_TEST_APP_DIR) + "/brevane");
    RunOptions options;
    options.capture_output = true;
    options.timeout = std::chrono::seconds(90);
    options.env = testing_support::isolated_environment(brevane::process_manager::current_environment());
    (*options.env)["XDG_CONFIG_HOME"] = config_home().string();
    return brevane::process_manager::run_hidden(args, options);
  }

 private:
  TempDir tmp_;
};

TEST(BrevaneCommand, ConfigureThenShowWithTokensKeptOutOfTheFile) {
  Workspace ws;
  const auto configured = ws.run({"configure", "--hosted-url", "http://127.0.0.1:9/", "--api-key", "ключ-1"});
  ASSERT_EQ(configured.returncode, 0) << configured.stderr_text;
  const fs::path file = ws.config_home() / "BREVANE" / "config.json";
  EXPECT_EQ(configured.stdout_text, file.string() + "\n");
  const auto shown = ws.run({"config", "show"});
  EXPECT_EQ(shown.returncode, 0);
  const auto json = nlohmann::json::parse(shown.stdout_text);
  EXPECT_EQ(json["hosted_url"], "http://127.0.0.1:9");
  EXPECT_TRUE(json["api_key"].is_null());
  EXPECT_EQ(shown.stderr_text, "path: " + file.string() + "\n");
  EXPECT_EQ(ws.run({"config", "path"}).stdout_text, file.string() + "\n");
  std::ofstream(file) << "[1]";
  const auto broken = ws.run({"config", "show"});
  EXPECT_EQ(broken.returncode, 1);
  EXPECT_EQ(std::count(broken.stderr_text.begin(), broken.stderr_text.end(), '\n'), 1) << broken.stderr_text;
}

TEST(BrevaneCommand, UpStatusLogsDown) {
  Workspace ws;
  const std::string app = ws.app().string();
  const auto up = ws.run({"up", "--app-dir", app, "--no-runner", "--quiet"});
  EXPECT_EQ(up.returncode, 0) << up.stdout_text << up.stderr_text;
  EXPECT_TRUE(up.stdout_text.starts_with("OK    Context service")) << up.stdout_text;
  EXPECT_EQ(up.stdout_text.find("==>"), std::string::npos);

  const auto status = ws.run({"status", "--no-color", "--app-dir", app});
  EXPECT_EQ(status.returncode, 2);  // usage error: status has no --app-dir
  const auto table = ws.run({"status", "--no-color"});
  EXPECT_NE(table.stdout_text.find("ZURAZA install: ["), std::string::npos) << table.stdout_text;

  const auto logs = ws.run({"logs", "--app-dir", app, "--tail", "2"});
  EXPECT_EQ(logs.returncode, 0);
  EXPECT_NE(logs.stdout_text.find("==> " + app + "/.tmp/logs/hosted.err.log\n"), std::string::npos) << logs.stdout_text;
  EXPECT_NE(logs.stdout_text.find("==> " + app + "/.tmp/logs/runner.err.log\n(unavailable: "), std::string::npos);
  EXPECT_NE(logs.stdout_text.find("==> " + app + "/.tmp/logs/combined.err.log\n"), std::string::npos);
  EXPECT_EQ(std::count(logs.stdout_text.begin(), logs.stdout_text.end(), '='), 14);

  const auto down = ws.run({"down", "--app-dir", app});
  EXPECT_EQ(down.returncode, 0);
  EXPECT_NE(down.stdout_text.find("hosted: stopped pid="), std::string::npos) << down.stdout_text;
  const auto missing = ws.run({"down", "--app-dir", (ws.app() / "nope").string()});
  EXPECT_EQ(missing.returncode, 1);
  EXPECT_NE(missing.stderr_text.find("has neither source runtime"), std::string::npos);
}

}  // namespace

namespace {

TEST(BrevaneCommand, PromoteRunsInAnApplicationFolderWithoutLogs) {
  Workspace ws;
  const auto done = ws.run({"promote-runs", "--app-dir", ws.app().string(), "--validation-file",
                            (ws.app() / "validation.jsonl").string()});
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  EXPECT_EQ(done.stdout_text, "promoted=0 skipped_existing=0 runner_passes=0\n");
  EXPECT_FALSE(fs::exists(ws.app() / "validation.jsonl") && fs::file_size(ws.app() / "validation.jsonl") > 0);
  const auto json = ws.run({"promote-runs", "--json-out", "--app-dir", ws.app().string(), "--validation-file",
                            (ws.app() / "validation.jsonl").string()});
  EXPECT_EQ(nlohmann::json::parse(json.stdout_text)["runner_passes"], 0);
}

}  // namespace

namespace {

// The combined server's runner, from the discovery file of `app`.
std::string runner_url(const fs::path& app) {
  std::ifstream in(app / ".tmp" / "run" / "services.json");
  return nlohmann::json::parse(in)["runner"]["url"].get<std::string>();
}

TEST(BrevaneCommand, PromoteRunsFromRealLiveRunsOnce) {
  Workspace ws;
  const std::string app = ws.app().string();
  const auto up = ws.run({"up", "--app-dir", app, "--quiet"});
  ASSERT_EQ(up.returncode, 0) << up.stdout_text << up.stderr_text;
  brevane::net::HttpClient http({.timeout_s = 60});
  const auto passing = http.post_json(runner_url(ws.app()) + "/v1/run",
                                      {{"code", "def run(app):\n    return app.Documents.Count\n"}, {"job_id", "job_pass"}});
  ASSERT_EQ(passing.status, 200) << passing.body;
  ASSERT_EQ(passing.json()["status"], "pass") << passing.body;
  const auto failing = http.post_json(runner_url(ws.app()) + "/v1/run",
                                      {{"code", "def run(app):\n    return app.NoSuchMember7\n"}, {"job_id", "job_fail"}});
  ASSERT_EQ(failing.status, 200);
  ASSERT_NE(failing.json()["status"], "pass");

  const std::string validation = (ws.app() / "validation.jsonl").string();
  const auto first = ws.run({"promote-runs", "--app-dir", app, "--validation-file", validation});
  EXPECT_EQ(first.stdout_text, "promoted=1 skipped_existing=0 runner_passes=1\n") << first.stderr_text;
  const auto again = ws.run({"promote-runs", "--app-dir", app, "--validation-file", validation});
  EXPECT_EQ(again.stdout_text, "promoted=0 skipped_existing=1 runner_passes=1\n");
  std::ifstream rows(validation);
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(rows), std::istreambuf_iterator<char>(), '\n'), 1);
}

}  // namespace
