// The tray's message loop: a thread-safe queue of posted messages, one
// periodic timer and a quit request, consumed by the thread that runs it.
//
//   EventQueue queue;
//   queue.set_timer(std::chrono::seconds(5));      // a timer message every 5 s
//   queue.post({Message::Kind::command, MENU_EXIT});  // from any thread
//   int code = queue.run([&](const Message& m) { ... queue.quit(0); });
//
// Messages are handled one at a time in the order posted; a due timer tick
// is delivered once (ticks missed while a handler ran are not queued up).
// Messages posted after quit() are never handled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace brevane::tray {

struct Message {
  enum class Kind { timer, probe_done, command, open_dashboard, close };
  Kind kind;
  int id = 0;  // the menu identifier of a command
};

class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  void post(const Message& message);
  // Starts (or restarts) the periodic timer; the first tick comes after one period.
  void set_timer(Clock::duration period);
  void quit(int exit_code);
  // Handles messages until quit(); its exit code.
  int run(const std::function<void(const Message&)>& handle);

 private:
  // The next message, or nothing once quit was asked for.
  std::optional<Message> next();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Message> posted_;
  std::optional<Clock::duration> period_;
  Clock::time_point next_tick_{};
  std::optional<int> exit_code_;
};

}  // namespace brevane::tray
