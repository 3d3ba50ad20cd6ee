// One line-delimited stream over a local (Unix-domain) socket: the transport
// between the COM client stand-in and the simulator (both ends). Every line is one JSON
// object; lines longer than MAX_LINE_BYTES end the channel.
//
//   auto channel = LineChannel::connect("/app/.tmp/zuraza-simulator/sim.sock");
//   channel->send("{\"op\": \"ping\"}", deadline);
//   auto [status, line] = channel->receive(deadline);
//
// Owns its socket. Not thread-safe: one caller at a time.
#pragma once

#include "brevane/process/unique_fd.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace runner_service::simulator {

class LineChannel {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing waits forever: a line of a misbehaving peer is cut here.
  static constexpr std::size_t MAX_LINE_BYTES = 64 * 1024 * 1024;

  enum class Status { ok, closed, timed_out };

  explicit LineChannel(brevane::process_manager::UniqueFd fd) : fd_(std::move(fd)) {}

  // Nothing when no listener answers at `socket` (absent, stale, refused).
  static std::optional<LineChannel> connect(const std::filesystem::path& socket);

  // Writes `line` and a line end; nullopt deadline waits without limit.
  Status send(std::string_view line, std::optional<Clock::time_point> deadline);
  // The next line, without its line end. Reads for a short while before it
  // sleeps: a peer's answer arrives sooner than a sleeper is woken.
  std::pair<Status, std::string> receive(std::optional<Clock::time_point> deadline);

  int fd() const { return fd_.get(); }

 private:
  brevane::process_manager::UniqueFd fd_;
  std::string buffer_;
};

// A listening socket at `socket` (a stale file there is replaced), usable
// by its owner only. Throws std::system_error.
brevane::process_manager::UniqueFd listen_at(const std::filesystem::path& socket);

}  // namespace runner_service::simulator
