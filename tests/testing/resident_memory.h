// A process's resident memory, read from outside, and whether a test may
// take it for the memory its code holds. AddressSanitizer keeps freed blocks
// in its quarantine and adds shadow memory, so under it resident figures
// measure the sanitizer.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace testing_support {

#ifdef __SANITIZE_ADDRESS__
inline constexpr bool RESIDENT_MEMORY_IS_OURS = false;
#else
inline constexpr bool RESIDENT_MEMORY_IS_OURS = true;
#endif

// VmRSS of `pid` in MiB, from /proc/<pid>/status; 0 once it is gone.
inline double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace testing_support
