// Live runs through the client against the real combined service (context
// service and live runner over the ZURAZA simulator), started by the
// client's own autostart in an application folder of the test's own.
#include "brevane/client/client.h"
#include "brevane/client/fake_service.h"
#include "brevane/net/server/server.h"
#include "brevane/orchestration/bring_up.h"
#include "runner_service/com/client.h"
#include "testing/app_folder.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brevane::client {
namespace {

namespace fs = std::filesystem;
using testing::refused_url;
using testing_support::TempDir;

// The build's runtime folder and the sample knowledge base linked in; the
// services and the simulator stopped when the folder goes.
class LiveFolder {
 public:
  LiveFolder() {
    testing_support::link_real_runtime(tmp_.path());
    config_ = std::make_shared<config::Config>();
    config_->app_dir = tmp_.path().string();
    config_->hosted_url = config_->runner_url = refused_url();
  }
  ~LiveFolder() {
    std::ostringstream ignored;
    orchestration::down(*config_, std::nullopt, ignored);
    runner_service::com::stop_simulator(runner_service::com::endpoint_for(tmp_.path()));
  }
  const std::shared_ptr<config::Config>& config() const { return config_; }
  void faults(const Json& switches) const {
    const auto endpoint = runner_service::com::endpoint_for(tmp_.path());
    fs::create_directories(endpoint.state_dir);
    std::ofstream(endpoint.faults_file) << switches.dump();
  }
  std::filesystem::path write(const std::string& name, const std::string& text) const { return tmp_.write(name, text); }

 private:
  TempDir tmp_;
  std::shared_ptr<config::Config> config_;
};

const char* NEEDS_A_DOCUMENT =
    "def run(app):\n"
    "    return app.ActiveDocument.Name\n";

TEST(ClientLive, RunsRepairsAndChecksAgainstTheCombinedService) {
  LiveFolder folder;
  // The services, their workers and the simulator all keep to this folder.
  testing_support::EnvGuard env({{"ZURAZA_APP_DIR", *folder.config()->app_dir}});
  Client client({.config = folder.config()});

  ::testing::internal::CaptureStdout();
  const RunResult first = client.run("def run(app):\n    return app.Documents.Count\n",
                                     {.setup = {"close_all"}, .return_mode = "json_safe"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(first.status, "pass") << first.feedback.value_or("") << first.raw.dump();
  EXPECT_EQ(first.result_json, 0);
  EXPECT_EQ(client.transport().autostart_attempted(), std::set<std::string>{"runner"});
  EXPECT_NE(folder.config()->hosted_url, folder.config()->runner_url) << "both URLs come from discovery";

  const HealthResult health = client.health();
  EXPECT_EQ(health.ok, true) << health.feedback.value_or("");
  EXPECT_EQ(client.setup({"ensure_part_doc"}).ok, true);
  EXPECT_EQ(client.introspect(std::nullopt, "app").ok, true);
  EXPECT_EQ(client.admin_state("runner").status, "admin_state");
  EXPECT_EQ(client.clear_gencache().ok, true);
  EXPECT_EQ(client.reset().ok, true);

  const auto script = folder.write("needs_doc.py", NEEDS_A_DOCUMENT);
  const RunResult plain = client.run_file(script, {.setup = {"close_all"}});
  EXPECT_EQ(plain.ok, false) << plain.raw.dump();
  EXPECT_TRUE(plain.warnings.empty()) << "a failing script is no runner fault";

  // A setup step that fails is classified "missing_setup", which the repair
  // answers with one more step (documents cannot be added while the fault holds).
  folder.faults({{"fail_add", true}});
  const RunResult repaired = client.run_file(script, {.setup = {"close_all", "ensure_part_doc"}}, true);
  folder.faults(Json::object());
  ASSERT_TRUE(repaired.raw.contains("auto_repair")) << repaired.raw.dump();
  EXPECT_EQ(repaired.raw["auto_repair"]["setup_added"], "ensure_3d_doc");
  EXPECT_EQ(repaired.raw["auto_repair"]["first_run"]["status"], "setup_error");
  EXPECT_EQ(repaired.raw["auto_repair"]["classification"]["classification"]["class"], "missing_setup");

  const CheckResult check = client.check_file("read the active document's name", script, {.setup = {"close_all"}});
  EXPECT_EQ(check.status, "fail");
  ASSERT_TRUE(check.run_result);
  ASSERT_TRUE(check.classify_result) << check.raw.dump();
  EXPECT_TRUE(check.classify_result->repair_prompt && !check.classify_result->repair_prompt->empty())
      << check.classify_result->raw.dump();
  EXPECT_EQ(check.raw["classify"], check.classify_result->raw);
  EXPECT_TRUE(check.feedback && !check.feedback->empty());
}

}  // namespace
}  // namespace brevane::client
