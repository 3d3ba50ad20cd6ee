// The control channel between the runner and its prepared worker: one
// Unix-domain SOCK_SEQPACKET connection carrying one JSON object per message
// and, with it, descriptors (SCM_RIGHTS).
//
//   send_message(fd, {{"job_file", path}}, {result_w, out_w, err_w});
//   auto [record, fds] = *receive_message(fd, std::chrono::seconds(2));
//
// Plain functions over a borrowed descriptor; one sender and one receiver at
// a time per end.
#pragma once

#include "brevane/process/unique_fd.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace runner_service::worker {

// A connected pair of ends, both close-on-exec.
std::pair<brevane::process_manager::UniqueFd, brevane::process_manager::UniqueFd> control_pair();

// Sends one message; false when the other end is gone.
bool send_message(int fd, const nlohmann::ordered_json& record, const std::vector<int>& fds = {});

struct Message {
  nlohmann::ordered_json record;
  std::vector<brevane::process_manager::UniqueFd> fds;
};

// The next message, waiting at most `limit` (forever without one); nothing
// at end of file, after the limit, or for a message that is no JSON object.
std::optional<Message> receive_message(int fd, std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace runner_service::worker
