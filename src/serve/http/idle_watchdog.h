// Idle shutdown of a service: the time of the last counted request, the
// number of requests being served, and the watchdog thread that ends the
// process once no counted request arrived for longer than the timeout.
//
//   IdleClock clock;                        // the countdown starts now
//   auto in_flight = clock.begin_request(path);  // counts unless path is "/healthz"
//   IdleWatchdog dog(clock, 900, [](int status) { std::_Exit(status); });
//   dog.start();                            // checks every min(30, max(1, 900/3)) s
//
// The watchdog never ends the process while a request is being served: it
// waits until the last one has finished and the timeout has passed again
// since then (a long request counts as activity until it ends).
//
// Thread safety: IdleClock may be touched from every connection thread at
// once; IdleWatchdog is started and destroyed by its owner's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace serve::api {

using IdleTime = std::chrono::steady_clock::time_point;

class IdleClock {
 public:
  // Marks one request as being served for the scope of the returned object.
  class InFlight {
   public:
    InFlight(IdleClock& clock, bool counted) : clock_(&clock), counted_(counted) {}
    InFlight(InFlight&& other) noexcept : clock_(other.clock_), counted_(other.counted_) { other.clock_ = nullptr; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight();

   private:
    IdleClock* clock_;
    bool counted_;
  };

  IdleClock();

  // Sets the last-request time to now.
  void touch();
  // touch() unless `path` is exactly "/healthz", and counts the request as
  // in flight until the returned object ends (health probes included). The
  // end of a counted request touches the clock again.
  InFlight begin_request(std::string_view path);

  IdleTime last_request() const;
  std::int64_t in_flight() const { return in_flight_.load(); }

  // True when nothing is being served and more than `timeout_s` seconds
  // passed since the last counted request (or the end of the last request).
  bool idle_for_longer_than(std::int64_t timeout_s, IdleTime now) const;

 private:
  std::atomic<std::int64_t> last_ns_;  // steady-clock nanoseconds
  std::atomic<std::int64_t> in_flight_{0};
};

// Seconds between two checks: min(30, max(1, timeout / 3)).
std::int64_t idle_check_interval_s(std::int64_t timeout_s);

class IdleWatchdog {
 public:
  // `exit_process(0)` ends the process; it is called at most once. While
  // `busy_elsewhere()` is true (another service of the same process is at
  // work) the check is put off to the next round.
  IdleWatchdog(const IdleClock& clock, std::int64_t timeout_s, std::function<void(int)> exit_process,
               std::function<bool()> busy_elsewhere = {});
  ~IdleWatchdog();  // stops the thread
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  // Starts the checking thread; does nothing when the timeout is 0 or less.
  void start();
  bool running() const { return thread_.joinable(); }

 private:
  void loop();

  const IdleClock& clock_;
  std::int64_t timeout_s_;
  std::function<void(int)> exit_process_;
  std::function<bool()> busy_elsewhere_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace serve::api
