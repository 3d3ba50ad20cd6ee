/*
 * Keeps one deadline per connection and lets a background thread shut down the sockets whose
 * deadline has passed. waiting() sets the deadline, arrived() lifts it and closed() drops the
 * entry, each under the lock of the connection's shard, which the thread takes too.
 */
#include "brevane/net/server/later_heads.h"

#include <sys/socket.h>

#include <cstddef>
#include <functional>

namespace brevane::net {

LaterHeadWatch::LaterHeadWatch(std::chrono::milliseconds allowance)
    : allowance_(allowance), thread_([this] { run(); }) {}

LaterHeadWatch::~LaterHeadWatch() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
}

LaterHeadWatch::Shard& LaterHeadWatch::shard_of(const void* connection) {
  // Dividing drops low address bits that alignment leaves zero: with 16-byte alignment and a hash
  // equal to the address, 0x1000 and 0x1010 fall in shards 0 and 1.
  return shards_[std::hash<const void*>{}(connection) / alignof(std::max_align_t) % SHARDS];
}

void LaterHeadWatch::waiting(const void* connection, int fd) {
  Shard& shard = shard_of(connection);
  std::lock_guard lock(shard.mutex);
  shard.entries[connection] = Entry{fd, Clock::now() + allowance_};
}

void LaterHeadWatch::arrived(const void* connection) {
  Shard& shard = shard_of(connection);
  std::lock_guard lock(shard.mutex);
  if (auto it = shard.entries.find(connection); it != shard.entries.end()) it->second.until = Clock::time_point::max();
}

void LaterHeadWatch::closed(const void* connection) {
  Shard& shard = shard_of(connection);
  std::lock_guard lock(shard.mutex);
  // The lock waits out a check in progress, so once this returns the thread cannot shut down a
  // reused descriptor number through this entry.
  shard.entries.erase(connection);
}

void LaterHeadWatch::shut_overdue(Shard& shard, Clock::time_point now) {
  std::lock_guard lock(shard.mutex);
  for (auto it = shard.entries.begin(); it != shard.entries.end();) {
    if (it->second.until > now) {
      ++it;
      continue;
    }
    ::shutdown(it->second.fd, SHUT_RDWR);
    it = shard.entries.erase(it);
  }
}

void LaterHeadWatch::run() {
  std::unique_lock lock(stop_mutex_);
  // False means that 250 ms passed without a stop.
  while (!stop_cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) {
    const auto now = Clock::now();
    for (Shard& shard : shards_) shut_overdue(shard, now);
  }
}

}  // namespace brevane::net
