// A test suite that shares one combined server (the runner under /run,
// verify-code under /ctx) with the bundled sample knowledge base and the
// ZURAZA simulator, started once for the suite.
//
//   class MyTable : public CombinedServerSuite {};
//   TEST_F(MyTable, X) { run({{"code", code}}); verify(code); }
#pragma once

#include "runner_service/live/launched_runner.h"

#include <gtest/gtest.h>

namespace runner_service::testing {

class CombinedServerSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    service_ = new LaunchedRunner(runner_options({}, {"combined", "--port", "0"}, "combined"));
    base_ = service_->wait_for_url();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // POST /run/v1/run with `body`; the answer's JSON.
  ordered_json run(const ordered_json& body) { return run_script(http_, base_ + "/run", body); }
  // POST /ctx/v1/verify-code of `code`; the answer's JSON.
  ordered_json verify(const std::string& code) {
    return http_.post_json(base_ + "/ctx/v1/verify-code", {{"code", code}}).json();
  }

 protected:
  static inline LaunchedRunner* service_ = nullptr;
  static inline std::string base_;
  RunnerHttp http_{*service_, {.timeout_s = 120}};
};

}  // namespace runner_service::testing
