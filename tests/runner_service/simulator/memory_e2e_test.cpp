// The simulator's memory bound as agent scripts meet it through the real
// runner (`serve.run_server runner`): a loop that grows the application
// fails with the COM out-of-memory error, the simulator serves the next run,
// and its resident memory, read from its /proc status, comes back once the
// documents are closed.
#include "runner_service/live/launched_runner.h"

#include "testing/resident_memory.h"

#include <gtest/gtest.h>


namespace runner_service::testing {
namespace {

constexpr int LIMIT_MB = 48;
// What closing everything must give back, and what may come on top of the
// world's bound while a run goes on (requests, buffers, the allocator's own).
constexpr double SLACK_MB = 32;

const char* const ADD_LOOP = R"(def run(app):
    name = 'x' * 30000
    docs = app.Documents
    while True:
        cast(docs.Add(4, True), 'IZurazaDocument3D').TopPart.Name = name
)";
const char* const ADD_CLOSE_LOOP = R"(def run(app):
    name = 'x' * 30000
    docs = app.Documents
    while True:
        d = docs.Add(4, True)
        cast(d, 'IZurazaDocument3D').TopPart.Name = name
        d.Close(0)
)";
const char* const THREE_PARTS = R"(def run(app):
    for i in range(3):
        cast(app.Documents.Add(4, True), 'IZurazaDocument3D').TopPart.Name = 'Bracket %d' % i
    return app.Documents.Count
)";

// The resident memory of a process in MiB; 0 where it would measure the
// sanitizer, which every bound below then passes.
double resident_mb(long pid) {
  if (!testing_support::RESIDENT_MEMORY_IS_OURS) return 0;
  const double mb = testing_support::resident_mb(static_cast<pid_t>(pid));
  if (mb == 0) ADD_FAILURE() << "no VmRSS for " << pid;
  return mb;
}

class SimulatorMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new LaunchedRunner(runner_options({{"ZURAZA_SIMULATOR_MEMORY_MB", std::to_string(LIMIT_MB)}}));
    url_ = service_->wait_for_url();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // Closes every document (the simulator starts with the first); its pid.
  long close_all() {
    EXPECT_EQ(http.post_json(url_ + "/v1/reset", ordered_json::object()).status, 200);
    auto pid = com::simulator_pid(com::endpoint_for(service_->app_dir()));
    EXPECT_TRUE(pid);
    return pid.value_or(0);
  }
  ordered_json run(const char* code, int timeout_s, ordered_json setup = ordered_json::array()) {
    return run_script(http, url_, {{"code", code}, {"timeout_s", timeout_s}, {"setup", setup}, {"return_mode", "json_safe"}});
  }

  static LaunchedRunner* service_;
  static std::string url_;
  RunnerHttp http{*service_, {.timeout_s = 120}};
};

LaunchedRunner* SimulatorMemory::service_ = nullptr;
std::string SimulatorMemory::url_;

TEST_F(SimulatorMemory, AnAddLoopEndsWithOutOfMemoryAndTheSimulatorServesOn) {
  const long pid = close_all();
  const double before = resident_mb(pid);
  const ordered_json loop = run(ADD_LOOP, 60);
  EXPECT_EQ(loop["status"], "exec_error") << loop.dump().substr(0, 400);
  EXPECT_EQ(loop["exception_type"], "pywintypes.com_error");
  EXPECT_EQ(loop["hresult"], "0x8007000e");
  EXPECT_GT(loop["state_after"]["open_documents"].get<int>(), LIMIT_MB * 1024 / 30 / 2);  // it filled the bound
  EXPECT_LT(resident_mb(pid), before + LIMIT_MB + SLACK_MB);

  // The next run, honest agent code, passes in the same simulator after close_all.
  const ordered_json next = run(THREE_PARTS, 30, {"close_all"});
  EXPECT_EQ(next["status"], "pass") << next.dump().substr(0, 400);
  EXPECT_EQ(next["result_json"], 3);
  EXPECT_EQ(close_all(), pid);
  EXPECT_LT(resident_mb(pid), before + SLACK_MB);
}

TEST_F(SimulatorMemory, AnAddAndCloseLoopHoldsOneDocumentAtATime) {
  const long pid = close_all();
  const double before = resident_mb(pid);
  const ordered_json loop = run(ADD_CLOSE_LOOP, 3);
  EXPECT_EQ(loop["status"], "timeout") << loop.dump().substr(0, 400);
  EXPECT_LE(loop["state_after"]["open_documents"].get<int>(), 1);
  EXPECT_LT(resident_mb(pid), before + SLACK_MB);
  EXPECT_EQ(close_all(), pid);
  EXPECT_LT(resident_mb(pid), before + SLACK_MB);
}

}  // namespace
}  // namespace runner_service::testing
