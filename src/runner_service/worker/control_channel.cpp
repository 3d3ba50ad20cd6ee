/*
 * Builds both ends of a local message channel and moves JSON records across it, with open
 * descriptors riding as ancillary data. The sender serializes a record and attaches the
 * descriptors to the same sendmsg call, so both arrive together. The receiver optionally waits,
 * takes one packet, gathers its descriptors and only then parses the text. No state is kept
 * between calls.
 */
#include "runner_service/worker/control_channel.h"

#include "brevane/text/json_text.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace runner_service::worker {
namespace {

namespace pm = brevane::process_manager;

constexpr std::size_t MAX_MESSAGE = 64 * 1024;
constexpr std::size_t MAX_FDS = 4;

}  // namespace

std::pair<pm::UniqueFd, pm::UniqueFd> control_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  return {pm::UniqueFd(fds[0]), pm::UniqueFd(fds[1])};
}

bool send_message(int fd, const nlohmann::ordered_json& record, const std::vector<int>& fds) {
  std::string text = brevane::text::dumps(record);
  iovec part{text.data(), text.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
  if (!fds.empty() && fds.size() <= MAX_FDS) {
    message.msg_control = control;
    // The total uses CMSG_SPACE, which includes padding, while cmsg_len below uses CMSG_LEN, which
    // doesn't: on 64-bit Linux three descriptors give 32 and 28.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  // Without MSG_NOSIGNAL, a closed peer would raise SIGPIPE and could end the process; here it
  // becomes a false return.
  do sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(text.size());
}

std::optional<Message> receive_message(int fd, std::optional<std::chrono::milliseconds> limit) {
  if (limit) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&entry, 1, static_cast<int>(limit->count()));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
  }
  std::string text(MAX_MESSAGE, '\0');
  iovec part{text.data(), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  // Received descriptors become close-on-exec atomically, so a concurrent fork and exec cannot
  // inherit them.
  do got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  Message out;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // Recovers the descriptor count from the payload length: (28 - 16) / 4 = 3 on 64-bit Linux.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      // Ownership is taken before the JSON is checked, so a rejected message releases its
      // descriptors along with `out`.
      out.fds.emplace_back(received);
    }
  }
  text.resize(static_cast<std::size_t>(got));
  auto record = brevane::text::parse_json_text(text);
  if (!record || !record->is_object()) return std::nullopt;
  out.record = std::move(*record);
  return out;
}

}  // namespace runner_service::worker
