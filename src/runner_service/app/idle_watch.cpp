/*
 * Ends the process after a long enough spell without a stamp. Requests stamp an atomic time, and
 * the thread launched by start wakes at intervals, skips its check while something is busy and
 * otherwise compares the idle time with the timeout. The destructor wakes that thread and joins
 * it.
 */
#include "runner_service/app/idle_watch.h"

#include <algorithm>
#include <exception>

namespace runner_service::app {

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void RunnerIdleClock::stamp() { last_ns_.store(now_ns()); }

double RunnerIdleClock::idle_seconds() const { return static_cast<double>(now_ns() - last_ns_.load()) / 1e9; }

RunnerIdleWatchdog::RunnerIdleWatchdog(const RunnerIdleClock& clock, std::int64_t timeout_s, std::function<bool()> busy,
                                       std::function<void()> before_exit, std::function<void(int)> exit_process)
    : clock_(clock),
      timeout_s_(timeout_s),
      busy_(std::move(busy)),
      before_exit_(std::move(before_exit)),
      exit_process_(std::move(exit_process)) {}

RunnerIdleWatchdog::~RunnerIdleWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable when start was never called or the timeout was 0 or less.
  if (thread_.joinable()) thread_.join();
}

void RunnerIdleWatchdog::start() {
  if (timeout_s_ <= 0) return;
  std::call_once(started_, [this] { thread_ = std::thread([this] { loop(); }); });
}

void RunnerIdleWatchdog::loop() {
  // A third of the timeout, held between 1 and 30 s: 900 gives 300, cut to 30; 60 gives 20; 2
  // gives 0, raised to 1.
  const auto interval = std::chrono::seconds(std::min<std::int64_t>(30, std::max<std::int64_t>(1, timeout_s_ / 3)));
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
    if (busy_ && busy_()) continue;
    if (clock_.idle_seconds() <= static_cast<double>(timeout_s_)) continue;
    try {
      if (before_exit_) before_exit_();
    } catch (const std::exception&) {
      // The process ends by idleness whatever the application says.
    }
    exit_process_(0);
    return;
  }
}

}  // namespace runner_service::app
