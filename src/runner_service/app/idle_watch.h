// The runner's idle exit: the clock of the last counted request and the
// watchdog thread that ends the process once no counted request arrived for
// longer than the idle timeout and nothing is busy.
//
//   RunnerIdleClock clock;                  // stamped now
//   clock.stamp();                          // on every request but "/healthz"
//   RunnerIdleWatchdog dog(clock, 900, busy, before_exit, exit_process);
//   dog.start();                            // checks every min(30, max(1, 900 / 3)) s
//
// `busy()` postpones the decision to the next check (a run, an expression
// introspection, or in the combined server a request of the other service
// in flight). `before_exit()` runs once, just before `exit_process(0)`; its
// exceptions are ignored. A timeout of 0 or less never ends the process.
// The clock may be stamped from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace runner_service::app {

class RunnerIdleClock {
 public:
  RunnerIdleClock() { stamp(); }
  void stamp();
  // Seconds since the last stamp.
  double idle_seconds() const;

 private:
  std::atomic<std::int64_t> last_ns_{0};
};

class RunnerIdleWatchdog {
 public:
  RunnerIdleWatchdog(const RunnerIdleClock& clock, std::int64_t timeout_s, std::function<bool()> busy,
                     std::function<void()> before_exit, std::function<void(int)> exit_process);
  ~RunnerIdleWatchdog();
  RunnerIdleWatchdog(const RunnerIdleWatchdog&) = delete;
  RunnerIdleWatchdog& operator=(const RunnerIdleWatchdog&) = delete;

  // Starts the checking thread once; nothing when the timeout is 0 or less.
  void start();

 private:
  void loop();

  const RunnerIdleClock& clock_;
  std::int64_t timeout_s_;
  std::function<bool()> busy_;
  std::function<void()> before_exit_;
  std::function<void(int)> exit_process_;
  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace runner_service::app
