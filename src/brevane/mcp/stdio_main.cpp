/*
 * Sets up the descriptors for the server loop, reports on the config store, then runs the loop and
 * returns its status.
 */
#include "brevane/mcp/stdio_main.h"

#include "brevane/config/config.h"
#include "brevane/config/secrets.h"
#include "brevane/mcp/client_backend.h"
#include "brevane/mcp/server.h"
#include "brevane/process/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <system_error>

namespace brevane::mcp {

int stdio_main() {
  // Buffered text has to leave before descriptor 1 changes; flushed later, it would land on
  // standard error.
  std::cout.flush();
  std::fflush(stdout);
  // The minimum of 3 keeps the duplicate clear of the standard descriptors.
  const int frames_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (frames_fd < 0) throw std::system_error(errno, std::generic_category(), "dup standard output");
  const brevane::process_manager::UniqueFd frames(frames_fd);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throw std::system_error(errno, std::generic_category(), "dup2");
  config::report_damaged_store(config::default_config_path(), "brevane.mcp_server", std::cerr);
  return serve(STDIN_FILENO, frames.get(), make_client_backend);
}

}  // namespace brevane::mcp
