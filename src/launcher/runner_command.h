// The live runner's own command (component `runner_service.app`): serves the
// runner alone on a host and port, without writing a discovery entry
// (publishing the runner for clients is `serve.run_server runner`'s work).
//
//   brevane-runtime runner_service.app                      # 127.0.0.1:8765
//   brevane-runtime runner_service.app --host 127.0.0.1 --port 0
//
// Prints "live runner running on <url> ..." once it listens and serves until
// SIGINT/SIGTERM, the idle exit or the administrative shutdown. A usage
// error ends the process with status 2; without ZURAZA_RUNNER_TOKEN (which
// guards its runs and leaves the environment once read) it ends with status 1;
// without ZURAZA_ADMIN_TOKEN its administrative routes refuse every request. For the main thread, once per
// process.
#pragma once

#include "brevane/runtime/portable_entry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace launcher::run_server {

inline constexpr const char* RUNNER_COMMAND = "runner_service.app";
inline constexpr std::uint16_t RUNNER_DEFAULT_PORT = 8765;

struct RunnerAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = RUNNER_DEFAULT_PORT;
};

// Throws brevane::runtime::ExitRequest for a usage error (2) or --help (0).
RunnerAddress parse_runner_arguments(const std::vector<std::string>& args);

brevane::portable_entry::ComponentResult runner_main();

}  // namespace launcher::run_server
