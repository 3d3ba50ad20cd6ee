#include "brevane/process/unique_fd.h"

#include <unistd.h>

namespace brevane::process_manager {

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so no retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace brevane::process_manager
