// The process argument vector (element 0 names the program), which the
// server launcher and the model-server launcher parse themselves. The runtime
// entry fills it at start and replaces it for the run of those components.
//
// Process-global by design; not locked: it is changed only on the main
// thread before a component starts threads of its own.
#pragma once

#include <string>
#include <vector>

namespace brevane::runtime {

const std::vector<std::string>& process_argv();
void set_process_argv(std::vector<std::string> argv);

// Replaces the process argument vector for its lifetime and puts the earlier
// one back when it ends, whether the component returns, throws or asks for
// process exit.
class ScopedProcessArgv {
 public:
  explicit ScopedProcessArgv(std::vector<std::string> replacement);
  ~ScopedProcessArgv();
  ScopedProcessArgv(const ScopedProcessArgv&) = delete;
  ScopedProcessArgv& operator=(const ScopedProcessArgv&) = delete;

 private:
  std::vector<std::string> saved_;
};

}  // namespace brevane::runtime
