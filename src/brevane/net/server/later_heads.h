// Bounds the later request heads on kept-alive connections, which the head
// gate never sees: a connection whose next head is not whole within
// `allowance` of its previous answer is shut down, and the HTTP library then
// closes it. Checked four times a second.
//
//   LaterHeadWatch watch(std::chrono::seconds(40));
//   watch.waiting(connection, fd);   // an answer went out; the connection may stay open
//   watch.arrived(connection);       // its next head is whole
//   watch.closed(connection);        // before the library closes its socket
//
// Safe from any thread; connections are spread over shards, each with its
// own lock, and a connection's entry is kept from one answer to the next.
#pragma once

#include <array>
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
  void closed(const void* connection);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int fd;
    Clock::time_point until;  // max(): no head is awaited
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<const void*, Entry> entries;
  };
  static constexpr std::size_t SHARDS = 16;

  Shard& shard_of(const void* connection);
  void shut_overdue(Shard& shard, Clock::time_point now);
  void run();

  std::chrono::milliseconds allowance_;
  std::array<Shard, SHARDS> shards_{};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brevane::net
