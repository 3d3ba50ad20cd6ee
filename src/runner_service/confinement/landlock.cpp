/*
 * Builds a Landlock ruleset and later locks the process into it. What the ruleset handles is
 * denied unless a rule grants it, so the code first settles the handled rights by the kernel's ABI
 * and then adds rules for the paths. Building and entering are separate steps, because the paths
 * are opened while the process still has its first user.
 */
#include "runner_service/confinement/landlock.h"

#include "brevane/process/unique_fd.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace runner_service::confinement {
namespace {

using brevane::process_manager::UniqueFd;

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
constexpr std::uint64_t NET_BIND_TCP = 1ULL << 0;
constexpr std::uint64_t NET_CONNECT_TCP = 1ULL << 1;
// Has the same value as NET_BIND_TCP without a clash, as scopes and network rights go into
// different fields of RulesetAttr.
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;

// The ruleset attribute as the kernel reads it from ABI 6 on; older kernels
// accept it as long as the parts they do not know are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

constexpr std::uint64_t READ_RIGHTS = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The rights that may be granted on a file rather than a folder.
constexpr std::uint64_t FILE_RIGHTS = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

// A bit the kernel does not know makes it reject the whole ruleset, so rights are added by ABI: 3
// gives bits 0 to 14, 5 adds bit 15.
std::uint64_t handled_fs(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0 to 12
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

// Reads errno, so it must follow the failed call directly.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Grants `rights` beneath `path` (only the file rights when it is a file).
void allow(int ruleset, const std::string& path, std::uint64_t rights) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  // A path that cannot be opened gets no rule and thus stays denied.
  if (!fd) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("fstat " + path);
  landlock_path_beneath_attr rule{};
  // The kernel rejects folder rights on a file: of READ_RIGHTS a file keeps only
  // LANDLOCK_ACCESS_FS_READ_FILE.
  rule.allowed_access = S_ISDIR(info.st_mode) ? rights : rights & FILE_RIGHTS;
  // The rule holds the opened file itself, not its path text, so the descriptor may close on
  // return.
  rule.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    fail("landlock_add_rule " + path);
  }
}

}  // namespace

int landlock_abi() {
  // With the version flag the call returns the ABI number and creates no descriptor.
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

UniqueFd file_access_ruleset(const std::vector<std::string>& read_paths, const std::string& write_dir) {
  const int abi = landlock_abi();
  if (abi < 1) {
    errno = ENOSYS;
    fail("landlock");
  }
  // No rule grants a network right, so from ABI 4 on TCP bind and connect are refused. ABI 5 gives
  // both network bits and no scopes.
  RulesetAttr attr{handled_fs(abi), abi >= 4 ? NET_BIND_TCP | NET_CONNECT_TCP : 0,
                   abi >= 6 ? SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL : 0};
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) fail("landlock_create_ruleset");
  for (const std::string& path : read_paths) allow(ruleset.get(), path, READ_RIGHTS & attr.handled_access_fs);
  allow(ruleset.get(), "/dev/null", (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE));
  // Rules add up along a path, so a write_dir inside a read path still gets its full rights.
  allow(ruleset.get(), write_dir, attr.handled_access_fs);
  return ruleset;
}

void enter_ruleset(const UniqueFd& ruleset) {
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) fail("landlock_restrict_self");
}

}  // namespace runner_service::confinement
