// The front door of a server: accepts connections on its listening socket,
// holds each until its first request head has arrived whole, and only then
// hands it to the HTTP library. A connection still sending its head therefore
// holds no slot of the library's, and the gate can bound it:
//
//   HeadGate gate(listen_fd, {.connection_limit = 4096, .reserve = 32,
//                             .head_timeout = std::chrono::seconds(10)},
//                 hand_over, refusal);
//   gate.start();  ...  gate.released();   // each handed-over connection that closed
//   gate.stop();
//
// - Connection limit: while the gate's waiting connections plus the handed-
//   over ones that are still open reach the limit, the gate stops accepting;
//   further clients wait in the listen queue (not reset) until a slot frees.
// - Head deadline: a connection whose whole first head has not arrived
//   within head_timeout of being accepted is closed.
// - Reserve: connections still sending their head after a second hold at
//   most limit - reserve slots; the oldest of them over that are closed, so
//   a quick request (a health probe) on a fresh connection still gets in.
// - Refused heads (see check_head) are answered with refusal(verdict), the
//   complete answer bytes, and closed.
// The head is only peeked at, so the library reads it again from the socket.
// start() and stop() are for the owner's thread; released() from any thread.
#pragma once

#include "brevane/net/server/head_check.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brevane::net {

struct GateLimits {
  unsigned connection_limit = 4096;
  unsigned reserve = 32;
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  HeadLimits head{};
};

class HeadGate {
 public:
  // Takes over `fd` (closing it when it cannot); true when taken.
  using HandOver = std::function<bool(int fd, const sockaddr* peer, socklen_t length)>;
  using Refusal = std::function<std::string(const HeadVerdict& verdict)>;

  // Sets `listen_fd` non-blocking; the socket stays its owner's.
  HeadGate(int listen_fd, GateLimits limits, HandOver hand_over, Refusal refusal);
  ~HeadGate();  // stop()
  HeadGate(const HeadGate&) = delete;
  HeadGate& operator=(const HeadGate&) = delete;

  void start();
  // Stops accepting and closes the connections still in the gate. Idempotent.
  void stop();
  void released();

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    Clock::time_point since;
    Clock::time_point until;
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    bool closing = false;  // answered; reading what is left before closing
  };

  void run();
  void wake();
  long open_connections() const;
  void set_listening(bool on);
  void accept_ready();
  void admit(int fd, const sockaddr_storage& peer, socklen_t length);
  // `peer_closed`: the client will send nothing more.
  void on_readable(int fd, bool peer_closed);
  void refuse(int fd, Waiting& waiting, const HeadVerdict& verdict);
  std::size_t head_cap() const;
  // Closes the oldest slow heads until `keep` heads are left (or no slow one).
  void evict_old_heads(std::size_t keep);
  void sweep();
  void close_waiting(int fd);

  int listen_fd_;
  GateLimits limits_;
  HandOver hand_over_;
  Refusal refusal_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<long> handed_over_{0};
  std::unordered_map<int, Waiting> waiting_;
  std::size_t heads_waiting_ = 0;  // waiting_ entries not closing
  Clock::time_point last_sweep_{};
  Clock::time_point accept_paused_until_{};
  std::vector<char> peek_buffer_;
  std::thread thread_;
};

}  // namespace brevane::net
