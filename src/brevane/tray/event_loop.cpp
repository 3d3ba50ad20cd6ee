/*
 * Callers change the shared state under one mutex and then wake the loop, which on each pass
 * checks for quit first, then posted messages, then the timer.
 */
#include "brevane/tray/event_loop.h"

namespace brevane::tray {

void EventQueue::post(const Message& message) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(message);
  }
  wake_.notify_all();
}

void EventQueue::set_timer(Clock::duration period) {
  {
    std::lock_guard lock(mutex_);
    period_ = period;
    next_tick_ = Clock::now() + period;
  }
  wake_.notify_all();
}

void EventQueue::quit(int exit_code) {
  {
    std::lock_guard lock(mutex_);
    // The first exit code stands; later calls change nothing.
    if (!exit_code_) exit_code_ = exit_code;
  }
  wake_.notify_all();
}

std::optional<Message> EventQueue::next() {
  std::unique_lock lock(mutex_);
  while (!exit_code_) {
    if (!posted_.empty()) {
      Message message = posted_.front();
      posted_.pop_front();
      return message;
    }
    if (period_ && Clock::now() >= next_tick_) {
      // Counted from now, not from the old deadline: with a 5 s period, a tick taken 12 s late is
      // followed by the next one 5 s after it.
      next_tick_ = Clock::now() + *period_;
      return Message{Message::Kind::timer};
    }
    if (period_) {
      wake_.wait_until(lock, next_tick_);
    } else {
      wake_.wait(lock);
    }
  }
  return std::nullopt;
}

int EventQueue::run(const std::function<void(const Message&)>& handle) {
  while (const auto message = next()) handle(*message);
  std::lock_guard lock(mutex_);
  return *exit_code_;
}

}  // namespace brevane::tray
