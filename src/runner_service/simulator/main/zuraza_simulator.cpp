// zuraza-simulator: the ZURAZA simulator process that the COM client
// stand-in starts on demand, one per application folder.
#include "runner_service/simulator/server.h"

#include "brevane/runtime/environment.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  namespace simulator = runner_service::simulator;
  simulator::ServerOptions options;
  options.memory_limit_bytes = simulator::MemoryBudget::limit_from(brevane::runtime::process_env);
  // Flags are read in pairs: a last flag without a value is dropped, and an unknown one is skipped
  // together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--state-dir") options.state_dir = argv[i + 1];
    else if (flag == "--kb-dir") options.kb_dir = argv[i + 1];
    else if (flag == "--lifeline-fd") options.lifeline_fd = std::atoi(argv[i + 1]);
  }
  if (options.state_dir.empty() || options.kb_dir.empty()) {
    std::cerr << "usage: zuraza-simulator --state-dir DIR --kb-dir DIR [--lifeline-fd FD]\n";
    return 2;
  }
  // By default, writing to a pipe or socket whose reader has gone would kill the process instead
  // of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  // Comes back only when startup ends early; the accept loop itself never returns.
  return simulator::run_simulator(options);
}
