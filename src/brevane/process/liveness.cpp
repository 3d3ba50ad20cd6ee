#include "brevane/process/liveness.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace brevane::process_manager {
namespace {

// Whether the state letter of /proc/<pid>/stat says the process has ended:
// Z (zombie) or X (dead). It is the field after the command name, which is in
// parentheses and may itself hold ")" and spaces.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !has_ended(pid);
}

bool kill_process_tree(pid_t pid) {
  if (pid <= 0) return false;
  pid_t group = ::getpgid(pid);
  if (group == pid && group != ::getpgrp()) return ::killpg(group, SIGKILL) == 0;
  return ::kill(pid, SIGKILL) == 0;
}

}  // namespace brevane::process_manager
