/*
 * Tries the program in each PATH folder in order and stops at the first match.
 */
#include "testing/programs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace testing_support {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    // With "/bin:/usr/bin", colon is 4, so dropping 5 characters leaves "/usr/bin", which has no
    // colon and ends the loop.
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace testing_support
