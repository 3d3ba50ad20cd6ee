#include "runner_service/confinement/run_user.h"

#include "brevane/process/unique_fd.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace runner_service::confinement {
namespace {

using brevane::process_manager::UniqueFd;

// Process descriptors kept between readings for at most this many processes
// (the rest are opened per reading), and never more than a quarter of the
// open files the service may have: its connections and pipes come first.
constexpr rlim_t MAX_KEPT_DESCRIPTORS = 4096;

std::size_t descriptors_to_keep() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<std::size_t>(std::min(MAX_KEPT_DESCRIPTORS, limit.rlim_cur / 4));
}

// Whether every id of the range lies inside one line of a uid_map or gid_map.
bool map_covers_range(const char* map_file) {
  std::ifstream in(map_file);
  std::uint64_t inside = 0, outside = 0, count = 0;
  while (in >> inside >> outside >> count) {
    if (inside <= RUN_ID_FIRST && RUN_ID_FIRST + std::uint64_t{RUN_ID_COUNT} <= inside + count) return true;
  }
  return false;
}

// What PIDFD_GET_INFO (Linux 6.13 on) tells of a process, in its first
// published form; this distribution's headers predate it.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid;
  std::uint32_t ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::uint32_t spare;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long PIDFD_GET_INFO = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t PIDFD_INFO_CREDS = 1u << 1;

// The ids of the process behind `fd` from the kernel's own records, without
// the formatting of its status text (most of the cost of a scan); false where
// this kernel cannot tell them so (older kernels, a process already gone).
bool read_ids_by_pidfd(int fd, std::unordered_set<std::uint32_t>& ids) {
  PidfdInfo info{};
  info.mask = PIDFD_INFO_CREDS;
  if (::ioctl(fd, PIDFD_GET_INFO, &info) != 0 || !(info.mask & PIDFD_INFO_CREDS)) return false;
  ids.insert({info.ruid, info.euid, info.suid, info.fsuid, info.rgid, info.egid, info.sgid, info.fsgid});
  return true;
}

// The numbers after the "Uid:" and "Gid:" keys of one /proc/<pid>/status;
// read with plain calls, since every run reads every process's.
void read_ids(const std::string& status, std::unordered_set<std::uint32_t>& ids) {
  char text[4096];
  const int fd = ::open(status.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (length <= 0) return;
  text[length] = '\0';
  for (const char* key : {"\nUid:", "\nGid:"}) {
    const char* at = std::strstr(text, key);
    if (at == nullptr) continue;
    char* next = const_cast<char*>(at + 5);
    for (int field = 0; field < 4; ++field) ids.insert(static_cast<std::uint32_t>(std::strtoul(next, &next, 10)));
  }
}

bool names_account(std::uint32_t id) {
  std::vector<char> buffer(16384);
  passwd user{};
  passwd* found_user = nullptr;
  group team{};
  group* found_group = nullptr;
  ::getpwuid_r(id, &user, buffer.data(), buffer.size(), &found_user);
  if (found_user != nullptr) return true;
  ::getgrgid_r(id, &team, buffer.data(), buffer.size(), &found_group);
  return found_group != nullptr;
}

}  // namespace

bool run_range_mapped() { return map_covers_range("/proc/self/uid_map") && map_covers_range("/proc/self/gid_map"); }

RunUsers::RunUsers() : keep_(descriptors_to_keep()) {}

std::unordered_set<std::uint32_t> RunUsers::ids_in_use() {
  std::lock_guard lock(mutex_);
  std::unordered_set<std::uint32_t> ids;
  std::unordered_map<pid_t, UniqueFd> seen;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    // A descriptor kept from the last reading names the same process, or
    // tells it is gone (its number may now be another's): then a new one.
    auto known = known_.extract(pid);
    UniqueFd fd = known ? std::move(known.mapped()) : UniqueFd();
    if (fd && !read_ids_by_pidfd(fd.get(), ids)) fd.reset();
    if (!fd) {
      fd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!fd || !read_ids_by_pidfd(fd.get(), ids)) {
        fd.reset();
        read_ids(entry.path().string() + "/status", ids);
      }
    }
    if (fd && seen.size() < keep_) seen.emplace(pid, std::move(fd));
  }
  known_ = std::move(seen);
  return ids;
}

std::optional<std::uint32_t> RunUsers::free_run_id() {
  // A random start: two services choosing at once rarely meet.
  std::random_device entropy;
  return choose_run_id(ids_in_use(), static_cast<std::uint32_t>(entropy() % RUN_ID_COUNT));
}

std::unordered_set<std::uint32_t> ids_in_use() { return RunUsers().ids_in_use(); }

std::optional<std::uint32_t> choose_run_id(const std::unordered_set<std::uint32_t>& used, std::uint32_t start) {
  for (std::uint32_t step = 0; step < RUN_ID_COUNT; ++step) {
    const std::uint32_t id = RUN_ID_FIRST + (start + step) % RUN_ID_COUNT;
    if (!used.count(id) && !names_account(id)) return id;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> free_run_id() { return RunUsers().free_run_id(); }

}  // namespace runner_service::confinement
