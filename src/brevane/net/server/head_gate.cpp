/*
 * Runs one thread with an epoll loop that accepts clients, peeks at their bytes until check_head
 * reaches a verdict, and then hands the socket over or answers and closes it. A socket moves from
 * accept_ready through admit to on_readable, and sits in waiting_ until it is handed over or
 * closed. waiting_ and heads_waiting_ belong to the loop thread and need no lock; other threads
 * reach the loop through the atomics and the eventfd. sweep enforces the deadlines that no socket
 * event would announce.
 */
#include "brevane/net/server/head_gate.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace brevane::net {

namespace {

// How long an answered connection may still send before it is closed; reading
// it first keeps the answer from being lost to a reset.
constexpr auto LINGER = std::chrono::seconds(2);
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(50);
// A head still arriving after this long is a slow one, for the reserve.
constexpr auto MIN_SLOW_AGE = std::chrono::seconds(1);

// Reads and drops what the client has sent; false once it has closed or failed.
bool discard_input(int fd) {
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Only an emptied socket counts as still open. Reading down to EAGAIN also matters for
    // edge-triggered epoll, which reports again only when something new happens.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

// The peek buffer is one byte larger than the longest head allowed, so an overlong head shows up
// as more bytes than the limit and is refused instead of looking incomplete.
HeadGate::HeadGate(int listen_fd, GateLimits limits, HandOver hand_over, Refusal refusal)
    : listen_fd_(listen_fd),
      limits_(limits),
      hand_over_(std::move(hand_over)),
      refusal_(std::move(refusal)),
      peek_buffer_(limits.head.max_head_bytes + 1) {
  const int flags = ::fcntl(listen_fd_, F_GETFL);
  if (flags < 0 || ::fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl(listen socket)");
  }
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The destructor does not run for a constructor that throws, so the epoll descriptor is closed
  // by hand here.
  if (wake_fd_ < 0) {
    ::close(epoll_fd_);
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
}

HeadGate::~HeadGate() {
  stop();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void HeadGate::start() {
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void HeadGate::stop() {
  if (!thread_.joinable()) return;
  // The flag goes first, so the loop sees it when wake() rouses it.
  stopping_ = true;
  wake();
  thread_.join();
}

void HeadGate::released() {
  // Counted down before the wake, so the loop's next look at open_connections() finds the free
  // slot.
  --handed_over_;
  wake();
}

void HeadGate::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

long HeadGate::open_connections() const { return static_cast<long>(waiting_.size()) + handed_over_.load(); }

void HeadGate::set_listening(bool on) {
  // Taking the socket out of the set at the limit keeps clients in the listen queue from waking
  // the loop over and over. The early return avoids adding or removing it twice.
  if (on == listening_) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listen_fd_;
  ::epoll_ctl(epoll_fd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_fd_, &event);
  listening_ = on;
}

void HeadGate::run() {
  std::array<epoll_event, 128> events{};
  while (!stopping_) {
    set_listening(open_connections() < static_cast<long>(limits_.connection_limit) &&
                  Clock::now() >= accept_paused_until_);
    // The 50 ms timeout lets sweep() run and an accept pause end even when no descriptor has an
    // event.
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_fd_) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      } else if (fd == listen_fd_) {
        accept_ready();
      } else {
        on_readable(fd, (events[static_cast<std::size_t>(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
      }
    }
    sweep();
  }
  set_listening(false);
  for (const auto& [fd, waiting] : waiting_) ::close(fd);
  waiting_.clear();
  heads_waiting_ = 0;
}

void HeadGate::accept_ready() {
  while (open_connections() < static_cast<long>(limits_.connection_limit)) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the queue waits a moment instead of
      // being polled in a tight loop.
      if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused_until_ = Clock::now() + SWEEP_INTERVAL;
      return;
    }
    admit(fd, peer, length);
  }
}

void HeadGate::admit(int fd, const sockaddr_storage& peer, socklen_t length) {
  // One below the cap, to make room for the newcomer.
  if (heads_waiting_ >= head_cap()) evict_old_heads(head_cap() - 1);
  epoll_event event{};
  // Edge-triggered because the head is only peeked at: its bytes stay in the socket, and
  // level-triggered epoll would report them on each round.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    ::close(fd);
    return;
  }
  waiting_[fd] = Waiting{Clock::now(), Clock::now() + limits_.head_timeout, peer, length, false};
  ++heads_waiting_;
  on_readable(fd, false);  // a quick client's head is often there already
}

std::size_t HeadGate::head_cap() const {
  // 4096 connections with 32 reserved give 4064. The inner minimum leaves one slot when the
  // reserve is too large: 10 and 32 give 10 - 9 = 1. Needs a connection limit of at least 1.
  return limits_.connection_limit - std::min(limits_.reserve, limits_.connection_limit - 1);
}

void HeadGate::on_readable(int fd, bool peer_closed) {
  auto it = waiting_.find(fd);
  // An earlier event of the same batch may have led to this connection's eviction.
  if (it == waiting_.end()) return;
  Waiting& waiting = it->second;
  if (waiting.closing) {
    if (!discard_input(fd)) close_waiting(fd);
    return;
  }
  const ssize_t n = ::recv(fd, peek_buffer_.data(), peek_buffer_.size(), MSG_PEEK);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    close_waiting(fd);
    return;
  }
  const HeadVerdict verdict = check_head(std::string_view(peek_buffer_.data(), static_cast<std::size_t>(n)),
                                         limits_.head);
  if (verdict.kind == HeadVerdict::Kind::incomplete) {
    if (peer_closed) close_waiting(fd);  // the rest of the head can never come
    return;
  }
  if (verdict.kind == HeadVerdict::Kind::refused) {
    refuse(fd, waiting, verdict);
    return;
  }
  // Copied because erasing the entry ends the reference, and the peer address is still needed.
  const Waiting taken = waiting;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  waiting_.erase(it);
  --heads_waiting_;
  // Counted before the call, since the connection may close on another thread and reach released()
  // before hand_over_ returns.
  ++handed_over_;
  if (!hand_over_(fd, reinterpret_cast<const sockaddr*>(&taken.peer), taken.peer_length)) --handed_over_;
}

void HeadGate::refuse(int fd, Waiting& waiting, const HeadVerdict& verdict) {
  const std::string answer = refusal_(verdict);
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  waiting.closing = true;
  waiting.until = Clock::now() + LINGER;
  // No longer a waiting head; `closing` keeps close_waiting from subtracting it again. Bytes that
  // are already there bring no new edge, so they are read at once below.
  --heads_waiting_;
  if (!discard_input(fd)) close_waiting(fd);
}

void HeadGate::evict_old_heads(std::size_t keep) {
  // Only heads that had time to arrive count as slow: a burst of fresh
  // connections may pass the cap for a moment.
  const auto old = Clock::now() - std::min<Clock::duration>(MIN_SLOW_AGE, limits_.head_timeout / 2);
  while (heads_waiting_ > keep) {
    auto oldest = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (!it->second.closing && (oldest == waiting_.end() || it->second.since < oldest->second.since)) oldest = it;
    }
    if (oldest == waiting_.end() || oldest->second.since > old) return;
    close_waiting(oldest->first);
  }
}

void HeadGate::sweep() {
  const auto now = Clock::now();
  if (now - last_sweep_ < SWEEP_INTERVAL) return;
  last_sweep_ = now;
  // Heads that were too young to evict when admit() ran may be slow by now.
  evict_old_heads(head_cap());
  // Collected first because close_waiting erases from the map being walked. `until` is the head
  // deadline, or the end of the linger for an answered connection.
  std::vector<int> expired;
  for (const auto& [fd, waiting] : waiting_) {
    if (waiting.until <= now) expired.push_back(fd);
  }
  for (int fd : expired) close_waiting(fd);
}

void HeadGate::close_waiting(int fd) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  if (!it->second.closing) --heads_waiting_;
  waiting_.erase(it);
  ::close(fd);  // also leaves the epoll set
}

}  // namespace brevane::net
