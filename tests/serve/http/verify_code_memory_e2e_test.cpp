// The memory of the real combined service through a run of distinct large
// verify-code checks, as an agent (or a hostile local caller, who needs no
// token for it) can send them: the resident size, sampled from /proc
// throughout, stays within 512 MB of the fresh service's, and is back within
// 64 MB of it within 10 s of the last answer. CI runs 8 checks;
// BREVANE_VERIFY_MEMORY_CHECKS=26 runs the full count.
#include "large_script.h"
#include "launched_service.h"

#include "testing/resident_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using testing::LaunchedService;
using testing::large_script;
using Clock = std::chrono::steady_clock;

constexpr std::size_t SCRIPT_BYTES = 1'900'000;
constexpr double PEAK_ALLOWANCE_MB = 512;
constexpr double SETTLED_ALLOWANCE_MB = 64;
constexpr auto SETTLE_TIME = std::chrono::seconds(10);

using testing_support::resident_mb;

// Samples a process's resident size every 50 ms until it ends.
class ResidentSampler {
 public:
  explicit ResidentSampler(pid_t pid) : thread_([this, pid] {
      while (!stop_) {
        const double mb = resident_mb(pid);
        {
          std::lock_guard lock(mutex_);
          peak_ = std::max(peak_, mb);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }) {}
  ~ResidentSampler() {
    stop_ = true;
    thread_.join();
  }
  double peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  double peak_ = 0;
  std::thread thread_;
};

int check_count() {
  const char* text = std::getenv("BREVANE_VERIFY_MEMORY_CHECKS");
  return text ? std::max(1, std::atoi(text)) : 8;
}

TEST(VerifyCodeMemory, DistinctLargeChecksStayBoundedAndAreReturnedAfterwards) {
  if (!testing_support::RESIDENT_MEMORY_IS_OURS) GTEST_SKIP() << "resident memory measures the sanitizer";
  LaunchedService service({.args = {"combined", "--port", "0"}, .entry = "context", .with_runtime_link = true});
  const std::string url = service.wait_for_url();
  HttpClient http;
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    if (http.get(url + "/healthz").json().value("ok", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double fresh = resident_mb(service.pid());
  ASSERT_GT(fresh, 0);

  ResidentSampler sampler(service.pid());
  const int checks = check_count();
  for (int i = 0; i < checks; ++i) {
    const auto answer = http.post_json(url + "/v1/verify-code", {{"code", large_script(SCRIPT_BYTES, i)}}, {}, 300.0);
    ASSERT_EQ(answer.status, 200) << i;
    EXPECT_EQ(answer.json()["passed"], true) << i;
    EXPECT_EQ(answer.json()["transpiled"], true) << i;
    EXPECT_LE(sampler.peak() - fresh, PEAK_ALLOWANCE_MB) << "after check " << i + 1 << " of " << checks;
  }
  double settled = resident_mb(service.pid());
  for (const auto deadline = Clock::now() + SETTLE_TIME;
       settled - fresh > SETTLED_ALLOWANCE_MB && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settled = resident_mb(service.pid());
  }
  EXPECT_LE(settled - fresh, SETTLED_ALLOWANCE_MB) << "fresh " << fresh << " MB, peak " << sampler.peak() << " MB";
  RecordProperty("fresh_mb", std::to_string(fresh));
  RecordProperty("peak_mb", std::to_string(sampler.peak()));
  RecordProperty("settled_mb", std::to_string(settled));
  std::cout << "fresh " << fresh << " MB, peak " << sampler.peak() << " MB, settled " << settled << " MB after "
            << checks << " checks" << std::endl;
}

}  // namespace
}  // namespace serve::api
