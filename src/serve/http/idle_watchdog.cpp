/*
 * Tracks activity in two atomics and polls them from a thread. Requests raise the in-flight count
 * and refresh the time, and the InFlight destructor undoes the count; the loop ends the process
 * once the clock reports idleness and nothing else is busy.
 */
#include "serve/http/idle_watchdog.h"

#include <algorithm>

namespace serve::api {

namespace {

std::int64_t to_ns(IdleTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

IdleClock::InFlight::~InFlight() {
  // A moved-from object has given its count away.
  if (clock_ == nullptr) return;
  // The end of a request counts as activity, so a request longer than the
  // timeout is not followed by an immediate exit.
  if (counted_) clock_->touch();
  // Lowered only after the touch, so a watchdog that reads zero also sees the new time.
  clock_->in_flight_.fetch_sub(1);
}

IdleClock::IdleClock() : last_ns_(to_ns(std::chrono::steady_clock::now())) {}

void IdleClock::touch() { last_ns_.store(to_ns(std::chrono::steady_clock::now())); }

IdleClock::InFlight IdleClock::begin_request(std::string_view path) {
  const bool counted = path != "/healthz";
  in_flight_.fetch_add(1);
  if (counted) touch();
  return InFlight(*this, counted);
}

IdleTime IdleClock::last_request() const { return IdleTime(std::chrono::nanoseconds(last_ns_.load())); }

bool IdleClock::idle_for_longer_than(std::int64_t timeout_s, IdleTime now) const {
  if (in_flight_.load() > 0) return false;
  return now - last_request() > std::chrono::seconds(timeout_s);
}

std::int64_t idle_check_interval_s(std::int64_t timeout_s) {
  // A timeout of 900 gives 300, capped to 30; 60 gives 20; 2 gives 0, raised to 1.
  return std::min<std::int64_t>(30, std::max<std::int64_t>(1, timeout_s / 3));
}

IdleWatchdog::IdleWatchdog(const IdleClock& clock, std::int64_t timeout_s, std::function<void(int)> exit_process,
                           std::function<bool()> busy_elsewhere)
    : clock_(clock),
      timeout_s_(timeout_s),
      exit_process_(std::move(exit_process)),
      busy_elsewhere_(std::move(busy_elsewhere)) {}

IdleWatchdog::~IdleWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleWatchdog::start() {
  if (timeout_s_ <= 0 || thread_.joinable()) return;
  thread_ = std::thread([this] { loop(); });
}

void IdleWatchdog::loop() {
  const auto interval = std::chrono::seconds(idle_check_interval_s(timeout_s_));
  std::unique_lock lock(mutex_);
  // wait_for returns false when the interval runs out, which leads to a check, and true once
  // stopping_ is set, which ends the loop without waiting out the interval.
  while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
    if (busy_elsewhere_ && busy_elsewhere_()) continue;
    if (clock_.idle_for_longer_than(timeout_s_, std::chrono::steady_clock::now())) {
      exit_process_(0);
      return;
    }
  }
}

}  // namespace serve::api
