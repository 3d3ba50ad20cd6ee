#include "brevane/process/liveness.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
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
  std::string line;
  try {
    line.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return "";  // the process ended between the open and the read (ESRCH)
  }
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

pid_t parent_of(pid_t pid) {
  // Field 4 of the stat line: the second after the name.
  std::istringstream fields(stat_fields_after_name(pid));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    children.emplace(parent_of(pid), pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

namespace {

// SIGKILL to the group `pid` leads (unless it is the caller's), else to `pid`.
bool kill_with_group(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  if (group == pid && group != ::getpgrp()) return ::killpg(group, SIGKILL) == 0;
  return ::kill(pid, SIGKILL) == 0;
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
  // Stopped first, it starts no new child while its tree is collected.
  ::kill(pid, SIGSTOP);
  for (const pid_t child : descendants(pid)) kill_with_group(child);
  return kill_with_group(pid);
}

}  // namespace brevane::process_manager
