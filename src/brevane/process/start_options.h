// The windowless start policy for child processes: the start-options record
// every child is started with, and the rule that merges a caller's options
// with the policy's flags.
//
//   StartOptions mine;  mine.creationflags = 0x10;
//   merge_hidden(mine, {.new_process_group = true}).creationflags
//     == 0x10 | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP
//
// The flags keep their Windows values so that options built anywhere in the
// system mean the same thing. On Linux there are no console or start-up
// windows, so CREATE_NO_WINDOW and the start-up record have no effect at
// start; CREATE_NEW_PROCESS_GROUP makes the child the leader of a new
// process group (setpgid). Everything here is a plain value: thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brevane::process_manager {

inline constexpr int CREATE_NO_WINDOW = 0x08000000;
inline constexpr int CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr unsigned STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr unsigned SW_HIDE = 0;

// A child's environment: variable name to value.
using Environment = std::map<std::string, std::string>;

// The start-up information record; the policy sets only these two fields.
struct StartupInfo {
  unsigned dwFlags = 0;
  unsigned wShowWindow = 0;
  bool operator==(const StartupInfo&) const = default;
};

// Where a child's standard stream goes.
struct Stream {
  enum class Kind {
    inherit,  // the parent's own stream
    pipe,     // a new pipe; the parent's end is handed out by the Child
    null,     // the null device
    fd,       // a descriptor of the caller's, duplicated into the child
  };
  Kind kind = Kind::inherit;
  int fd = -1;  // for Kind::fd; borrowed, the caller keeps it open and owns it

  static Stream inherit() { return {}; }
  static Stream pipe() { return {Kind::pipe, -1}; }
  static Stream null() { return {Kind::null, -1}; }
  static Stream from_fd(int fd) { return {Kind::fd, fd}; }
  bool operator==(const Stream&) const = default;
};

// Options for starting a child. Unset entries mean "platform default":
// no flags, the parent's working folder and environment, inherited streams.
struct StartOptions {
  std::optional<int> creationflags;
  std::optional<StartupInfo> startupinfo;
  std::optional<std::filesystem::path> cwd;
  // Replaces the whole environment when set.
  std::optional<Environment> env;
  Stream stdin_stream;
  Stream stdout_stream;
  Stream stderr_stream;
  // Close every descriptor above 2 in the child (but the passed ones).
  bool close_fds = true;
  // Descriptors of the caller's (borrowed) that the child gets as 3, 4, ...
  // in this order, whatever close_fds says.
  std::vector<int> pass_fds;
};

// The two switches of the policy.
struct HiddenPolicy {
  bool new_process_group = false;
  // false: start with exactly the caller's options (new_process_group is
  // then ignored).
  bool hide_window = true;
};

// A new record with STARTF_USESHOWWINDOW in dwFlags and wShowWindow = SW_HIDE.
StartupInfo windows_hidden_startupinfo();

// Options with exactly two entries set: creationflags = CREATE_NO_WINDOW
// (| CREATE_NEW_PROCESS_GROUP when asked) and a hidden start-up record.
StartOptions hidden_kwargs(bool new_process_group = false);

// The caller's options with the policy merged in: the caller's creationflags
// bits are kept and the policy's added; a start-up record of the caller's is
// kept unchanged, otherwise the hidden one is set. With hide_window false the
// options come back as given.
StartOptions merge_hidden(const StartOptions& kwargs, HiddenPolicy policy = {});

// Whether options start the child as the leader of a new process group.
bool starts_process_group(const StartOptions& options);

}  // namespace brevane::process_manager
