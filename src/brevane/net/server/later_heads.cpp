#include "brevane/net/server/later_heads.h"

#include <sys/socket.h>

#include <vector>

namespace brevane::net {

LaterHeadWatch::LaterHeadWatch(std::chrono::milliseconds allowance)
    : allowance_(allowance), thread_([this] { run(); }) {}

LaterHeadWatch::~LaterHeadWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
}

void LaterHeadWatch::waiting(const void* connection, int fd) {
  std::lock_guard lock(mutex_);
  entries_[connection] = Entry{fd, Clock::now() + allowance_};
}

void LaterHeadWatch::arrived(const void* connection) {
  std::lock_guard lock(mutex_);
  entries_.erase(connection);
}

void LaterHeadWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stop_cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) {
    const auto now = Clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.until > now) {
        ++it;
        continue;
      }
      ::shutdown(it->second.fd, SHUT_RDWR);
      it = entries_.erase(it);
    }
  }
}

}  // namespace brevane::net
