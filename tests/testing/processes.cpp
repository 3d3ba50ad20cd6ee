/*
 * Reads /proc files as text and finds a process's children by checking the parent id in the stat
 * file of each numerically named folder. A process that ends during the scan reads as empty and is
 * skipped.
 */
#include "testing/processes.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

std::string read_proc_file(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // "<pid> (<command>) <state> <parent> ...": the command may hold spaces and parentheses.
    const std::string stat = read_proc_file(pid, "stat");
    // The last parenthesis ends the command even when the command holds one: "7 (a) b) S 3" leaves
    // " S 3", so ppid is 3.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) found.push_back(pid);
  }
  return found;
}

}  // namespace testing_support
