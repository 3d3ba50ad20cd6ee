#include "brevane/process/liveness.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace brevane::process_manager {
namespace {

// The fields of /proc/<pid>/stat after the command name, which is in
// parentheses and may itself hold ")" and spaces; empty when unreadable.
std::string stat_fields_after_name(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return "";
  std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return "";
  return line.substr(close + 2);
}

// Whether the state letter says the process has ended: Z (zombie) or X (dead).
bool has_ended(pid_t pid) {
  const std::string fields = stat_fields_after_name(pid);
  return !fields.empty() && (fields[0] == 'Z' || fields[0] == 'X');
}

}  // namespace

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !has_ended(pid);
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::istringstream fields(stat_fields_after_name(pid));
  // The start time is field 22 of the whole line, the 20th after the name.
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (!fields) return std::nullopt;
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool kill_process_tree(pid_t pid) {
  if (pid <= 0) return false;
  pid_t group = ::getpgid(pid);
  if (group == pid && group != ::getpgrp()) return ::killpg(group, SIGKILL) == 0;
  return ::kill(pid, SIGKILL) == 0;
}

}  // namespace brevane::process_manager
