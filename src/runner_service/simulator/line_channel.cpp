#include "runner_service/simulator/line_channel.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace runner_service::simulator {
namespace {

using brevane::process_manager::UniqueFd;

// How long a receive keeps reading before it sleeps in poll: longer than
// a request takes to answer, and than a script's pause between two calls.
constexpr auto SPIN_BUDGET = std::chrono::microseconds(200);

std::optional<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socket.string();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;  // too long for a socket address
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Waits for `events` until the deadline; false when it passed.
bool wait_for(int fd, short events, std::optional<LineChannel::Clock::time_point> deadline) {
  while (true) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - LineChannel::Clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read or write reports the error
    if (n == 0 && deadline && LineChannel::Clock::now() >= *deadline) return false;
  }
}

// Reads what is there, trying again for up to SPIN_BUDGET before giving up
// with EAGAIN: an answer (or the next request) usually arrives within it,
// and a sleeping reader costs the writer a wake-up far dearer than the wait.
ssize_t spin_receive(int fd, char* chunk, std::size_t size) {
  const auto until = LineChannel::Clock::now() + SPIN_BUDGET;
  while (true) {
    const ssize_t n = ::recv(fd, chunk, size, MSG_DONTWAIT);
    if (n >= 0 || errno != EAGAIN || LineChannel::Clock::now() >= until) return n;
    ::sched_yield();  // the peer may be waiting for this very processor
  }
}

}  // namespace

std::optional<LineChannel> LineChannel::connect(const std::filesystem::path& socket) {
  auto address = address_of(socket);
  if (!address) return std::nullopt;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) return std::nullopt;
  return LineChannel(std::move(fd));
}

LineChannel::Status LineChannel::send(std::string_view line, std::optional<Clock::time_point> deadline) {
  std::string data(line);
  data += '\n';
  std::size_t done = 0;
  while (done < data.size()) {
    // Written at once when the socket has room, as it nearly always has; else waited for.
    ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd_.get(), POLLOUT, deadline)) return Status::timed_out;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::closed;
    done += static_cast<std::size_t>(n);
  }
  return Status::ok;
}

std::pair<LineChannel::Status, std::string> LineChannel::receive(std::optional<Clock::time_point> deadline) {
  while (true) {
    auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return {Status::ok, std::move(line)};
    }
    if (buffer_.size() > MAX_LINE_BYTES) return {Status::closed, ""};
    char chunk[65536];
    ssize_t n = spin_receive(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd_.get(), POLLIN, deadline)) return {Status::timed_out, ""};
      n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {Status::closed, ""};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

UniqueFd listen_at(const std::filesystem::path& socket) {
  auto address = address_of(socket);
  if (!address) throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + socket.string());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  ::unlink(socket.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    throw std::system_error(errno, std::generic_category(), "bind " + socket.string());
  // Only the owner may drive the application.
  if (::chmod(socket.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + socket.string());
  if (::listen(fd.get(), 64) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  return fd;
}

}  // namespace runner_service::simulator
