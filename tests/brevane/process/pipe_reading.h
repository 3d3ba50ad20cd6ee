// Reading a child's output line by line in the process tests.
#pragma once

#include "brevane/process/unique_fd.h"

#include <unistd.h>

#include <string>

namespace testing_support {

// The next line from `fd` without its "\n", read a byte at a time so nothing
// after it is consumed; what came before the end of input when there is no
// "\n".
inline std::string read_line(brevane::process_manager::UniqueFd& fd) {
  std::string line;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace testing_support
