// The simulator's fault switches through the real runner: each fault gives
// the answer the runner owes, and the runner is healthy again afterwards.
// The table of answers is printed for the record.
#include "runner_service/live/launched_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

namespace runner_service::testing {
namespace {


// Turns on one simulator fault at a time by rewriting a file of switches, sends HTTP requests to a
// runner shared by the whole suite, and checks what comes back. The switches are emptied before
// and after each test; the end of a test also requires a healthy /healthz answer and then resets
// the runner. Because the tests share one application, those that check a document count first
// bring it to a known number, and they do so before the fault is set.
class FaultTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Short limits on every wait on the application keep a hang short.
    service_ = new LaunchedRunner(runner_options({{"ZURAZA_COM_CALL_TIMEOUT_S", "2"}, {"ZURAZA_COM_ATTACH_TIMEOUT_S", "3"}}));
    url_ = service_->wait_for_url();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { faults(ordered_json::object()); }
  // The switches go first, since a fault still set would spoil the health check. The reset comes
  // last, so it runs without a fault and the next test does not inherit documents.
  void TearDown() override {
    faults(ordered_json::object());
    ordered_json h = http.get(url_ + "/healthz").json();
    EXPECT_TRUE(h["ok"]) << "not healthy after the fault: " << h.dump();
    http.post_json(url_ + "/v1/reset", ordered_json::object());
  }
  // Opening the stream truncates the file, so a call replaces the whole set of switches and does
  // not add to it. The temporary stream closes at the end of its statement, which puts the text on
  // disk before the next request.
  static void faults(const ordered_json& switches) {
    const auto endpoint = com::endpoint_for(service_->app_dir());
    fs::create_directories(endpoint.state_dir);
    std::ofstream(endpoint.faults_file) << switches.dump();
  }
  static void record(const std::string& fault, const std::string& request, const ordered_json& answer) {
    std::cout << "| " << fault << " | " << request << " | " << answer.dump().substr(0, 200) << " |" << std::endl;
  }

  static LaunchedRunner* service_;
  static std::string url_;
  // Far above the runner's own waits of 2 s and 3 s, so a fault shows up as the runner's answer
  // and not as a timeout of this client.
  RunnerHttp http{*service_, {.timeout_s = 60}};
};

LaunchedRunner* FaultTable::service_ = nullptr;
std::string FaultTable::url_;

const ordered_json COUNT_RUN = {{"code", "def run(app):\n    return app.Documents.Count\n"}, {"setup", {"zuraza_running"}}};

TEST_F(FaultTable, ApplicationAbsent) {
  faults({{"absent", true}});
  ordered_json h = http.get(url_ + "/healthz").json();
  record("absent", "GET /healthz", h);
  EXPECT_FALSE(h["ok"]);
  // A search that may start only at position 0 returns 0 just when the message begins with this
  // text.
  EXPECT_EQ(h["message"].get<std::string>().rfind("ZURAZA attach failed: ", 0), 0u);
  ordered_json run = run_script(http, url_, COUNT_RUN);
  record("absent", "POST /v1/run", run);
  EXPECT_EQ(run["status"], "exec_error");
  EXPECT_EQ(run["exception_type"], "pywintypes.com_error");
  EXPECT_TRUE(run["state_after"].is_null());
  auto setup = http.post_json(url_ + "/v1/setup", ordered_json::object());
  record("absent", "POST /v1/setup", setup.json());
  EXPECT_EQ(setup.status, 503);
}

TEST_F(FaultTable, ApplicationHangs) {
  // 6 s is longer than the 2 s call limit given to the runner at suite start, so a read cannot
  // wait the hang out.
  faults({{"hang_s", 6}});
  ordered_json h = http.get(url_ + "/healthz").json();
  record("hang 6 s", "GET /healthz", h);
  // Each read gives up at the call limit: the answer comes, without a name or a state.
  EXPECT_TRUE(h["application_name"].is_null());
  EXPECT_TRUE(h["state"]["open_documents"].is_null());
  // The call limit and this run's limit are both 2 s, so either may end the run first. The checks
  // therefore ask for a failure without naming its status.
  ordered_json run = run_script(http, url_, {{"code", COUNT_RUN["code"]}, {"timeout_s", 2}});
  record("hang 6 s", "POST /v1/run timeout_s 2", run);
  EXPECT_FALSE(run["ok"]);
  EXPECT_NE(run["status"], "pass");
}

TEST_F(FaultTable, CloseRefused) {
  // Closing everything and then adding a part leaves exactly one document. The counts of 1 below
  // thus show that this document survived both close_all and the reset.
  http.post_json(url_ + "/v1/setup", {{"steps", {"close_all", "ensure_part_doc"}}});
  faults({{"refuse_close", true}});
  ordered_json setup = http.post_json(url_ + "/v1/setup", {{"steps", {"close_all"}}}).json();
  record("refuse close", "POST /v1/setup close_all", setup);
  EXPECT_FALSE(setup["ok"]);
  EXPECT_EQ(setup["steps"][0]["outcome"], "failed");
  EXPECT_EQ(setup["state"]["open_documents"], 1);
  ordered_json reset = http.post_json(url_ + "/v1/reset", ordered_json::object()).json();
  record("refuse close", "POST /v1/reset", reset);
  EXPECT_EQ(reset["state"]["open_documents"], 1);
  ordered_json run = run_script(http, url_, {{"code", COUNT_RUN["code"]}, {"setup", {"close_all"}}});
  record("refuse close", "POST /v1/run setup close_all", run);
  EXPECT_EQ(run["status"], "setup_error");
}

TEST_F(FaultTable, AddFails) {
  // Without this reset, a document left open would make the expected count of 0 wrong.
  http.post_json(url_ + "/v1/reset", ordered_json::object());
  faults({{"fail_add", true}});
  ordered_json setup = http.post_json(url_ + "/v1/setup", {{"steps", {"ensure_part_doc"}}}).json();
  record("fail Add", "POST /v1/setup ensure_part_doc", setup);
  EXPECT_FALSE(setup["ok"]);
  EXPECT_EQ(setup["state"]["open_documents"], 0);
  ordered_json run = run_script(http, url_, {{"code", COUNT_RUN["code"]}, {"setup", {"ensure_part_doc"}}});
  record("fail Add", "POST /v1/run setup ensure_part_doc", run);
  EXPECT_EQ(run["status"], "setup_error");
  EXPECT_FALSE(run["ok"]);
  EXPECT_TRUE(run["result_repr"].is_null());
}

TEST_F(FaultTable, SlowAttachWithinTheLimit) {
  // The attach limit is 3 s: a delay of 1 s fits inside it and the run passes, while the 8 s set
  // further down does not.
  faults({{"attach_delay_s", 1}});
  ordered_json run = run_script(http, url_, COUNT_RUN);
  record("attach 1 s", "POST /v1/run", run);
  EXPECT_EQ(run["status"], "pass");
  faults({{"attach_delay_s", 8}});
  ordered_json h = http.get(url_ + "/healthz").json();
  record("attach 8 s", "GET /healthz", h);
  EXPECT_FALSE(h["ok"]);
}

TEST_F(FaultTable, LaggingActiveDocument) {
  http.post_json(url_ + "/v1/reset", ordered_json::object());
  faults({{"active_lag", 1}});
  ordered_json setup = http.post_json(url_ + "/v1/setup", {{"steps", {"ensure_part_doc"}}}).json();
  record("active lag 1", "POST /v1/setup ensure_part_doc", setup);
  EXPECT_TRUE(setup["state"]["active_document_present"]);
}

}  // namespace
}  // namespace runner_service::testing
