// Bounds the later request heads on kept-alive connections, which the head
// gate never sees: a connection whose next head is not whole within
// `allowance` of its previous answer is shut down, and the HTTP library then
// closes it. Checked four times a second.
//
//   LaterHeadWatch watch(std::chrono::seconds(40));
//   watch.waiting(connection, fd);   // an answer went out; the connection may stay open
//   watch.arrived(connection);       // its next head is whole, or it was closed
//
// The caller unregisters a connection (arrived) before its socket is closed.
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace brevane::net {

class LaterHeadWatch {
 public:
  explicit LaterHeadWatch(std::chrono::milliseconds allowance);
  ~LaterHeadWatch();
  LaterHeadWatch(const LaterHeadWatch&) = delete;
  LaterHeadWatch& operator=(const LaterHeadWatch&) = delete;

  void waiting(const void* connection, int fd);
  void arrived(const void* connection);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int fd;
    Clock::time_point until;
  };

  void run();

  std::chrono::milliseconds allowance_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::unordered_map<const void*, Entry> entries_;
  std::thread thread_;
};

}  // namespace brevane::net
