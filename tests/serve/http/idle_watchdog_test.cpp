/*
 * Checks how request activity on an IdleClock decides when an IdleWatchdog calls its exit handler.
 * A request is a guard object returned by begin_request: it counts as in flight while it lives,
 * and its end counts as activity. The clock tests pass in a later time instead of sleeping,
 * whereas the watchdog tests run with a real timeout of one second and a handler that only counts
 * its calls.
 */
#include "serve/http/idle_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace serve::api {
namespace {

using std::chrono::seconds;

TEST(IdleWatchdogTest, CheckIntervalFollowsTheTimeout) {
  // The expected values are a third of the timeout, rounded down and held between 1 and 30
  // seconds: 89 gives 29, 1 gives 1 rather than 0, and 900 gives 30 rather than 300.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{1, 1}, {5, 1}, {6, 2}, {45, 15}, {89, 29}, {90, 30}, {900, 30}};
  for (auto [timeout, interval] : cases) EXPECT_EQ(idle_check_interval_s(timeout), interval) << timeout;
}

TEST(IdleWatchdogTest, HealthProbesDoNotCountAsActivity) {
  IdleClock clock;
  const auto before = clock.last_request();
  // Moves real time on, so that a new timestamp would differ from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  { auto probe = clock.begin_request("/healthz"); }
  EXPECT_EQ(clock.last_request(), before);
  { auto other = clock.begin_request("/healthz/"); }
  // Only the exact path is exempt: with a trailing slash the request counts as activity.
  EXPECT_GT(clock.last_request(), before);
}

TEST(IdleWatchdogTest, ARequestInFlightIsNeverIdle) {
  IdleClock clock;
  const auto later = clock.last_request() + seconds(100);
  EXPECT_TRUE(clock.idle_for_longer_than(10, later));
  {
    auto request = clock.begin_request("/v1/verify-code");
    EXPECT_EQ(clock.in_flight(), 1);
    // The last request lies 100 seconds back against a limit of 10, so only the open request can
    // make this false.
    EXPECT_FALSE(clock.idle_for_longer_than(10, clock.last_request() + seconds(100)));
  }
  EXPECT_EQ(clock.in_flight(), 0);
  // The end of a request counts as activity.
  EXPECT_FALSE(clock.idle_for_longer_than(10, later - seconds(99)));
}

TEST(IdleWatchdogTest, EndsTheProcessOnlyAfterTheLastRequestFinished) {
  IdleClock clock;
  // Atomic because the handler may run on another thread while the test polls.
  std::atomic<int> exits{0};
  std::atomic<int> status{-1};
  {
    auto request = clock.begin_request("/v1/verify-code");
    IdleWatchdog watchdog(clock, 1, [&](int s) {
      // Set before the counter goes up, since the loop below stops waiting as soon as it sees the
      // counter change.
      status = s;
      ++exits;
    });
    watchdog.start();
    // Well past the one-second timeout and check interval, so an exit that ignored the open
    // request would show here.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(exits, 0);
    { auto finished = std::move(request); }
    for (int i = 0; i < 50 && exits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(status, 0);
}

TEST(IdleWatchdogTest, WaitsWhileAnotherServiceOfTheProcessIsBusy) {
  IdleClock clock;
  std::atomic<bool> other_busy{true};
  std::atomic<int> exits{0};
  {
    // The clock has no request of its own, so the busy callback alone holds the exit back until it
    // turns false.
    IdleWatchdog watchdog(clock, 1, [&](int) { ++exits; }, [&] { return other_busy.load(); });
    watchdog.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(exits, 0);
    other_busy = false;
    for (int i = 0; i < 50 && exits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(exits, 1);
}

TEST(IdleWatchdogTest, ATimeoutOfZeroNeverStarts) {
  IdleClock clock;
  IdleWatchdog watchdog(clock, 0, [](int) { FAIL(); });
  watchdog.start();
  EXPECT_FALSE(watchdog.running());
}

}  // namespace
}  // namespace serve::api
