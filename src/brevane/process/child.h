// A started child process as its parent holds it: the process id, the
// parent's ends of the piped standard streams, waiting, polling and killing.
//
//   Child child = Child::spawn({"sort"}, options, /*new_process_group=*/false);
//   Communication out = child.communicate("b\na\n", std::chrono::seconds(5));
//
// Exit status (`returncode`): the exit code of a child that exited, or minus
// the signal number for a child that a signal ended (-9 after SIGKILL).
//
// Ownership: a Child owns its process and its pipe ends. Destroying a Child
// whose process still runs kills it (its whole process group when it leads
// one) and reaps it; a process that has ended is reaped; so no zombie is
// left behind. detach() instead lets the process run on: a background thread
// reaps it when it ends. A Child is not thread-safe (one owner at a time),
// and the program must not ignore SIGCHLD, which would reap children behind
// its back.
#pragma once

#include "brevane/process/start_options.h"
#include "brevane/process/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::process_manager {

// What communicate collected. With timed_out the child still runs.
struct Communication {
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
};

class Child {
 public:
  // Starts `cmd`. A program name without "/" is looked up on the parent's
  // PATH. Throws std::invalid_argument for an empty command and
  // std::system_error when the child cannot be started (no such program,
  // working folder missing, out of resources).
  static Child spawn(const std::vector<std::string>& cmd, const StartOptions& options,
                     bool new_process_group);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // A descriptor that polls readable once the child has ended; the Child keeps it.
  int exit_fd() const { return pidfd_.get(); }
  // True when the child was started as the leader of its own process group.
  bool leads_group() const { return leads_group_; }
  // The exit status once the child has been reaped.
  std::optional<int> returncode() const { return returncode_; }

  // The parent's ends of the streams started as Stream::pipe(); empty
  // otherwise. Callers may read, write and close them.
  UniqueFd& stdin_pipe() { return stdin_pipe_; }
  UniqueFd& stdout_pipe() { return stdout_pipe_; }
  UniqueFd& stderr_pipe() { return stderr_pipe_; }

  // The exit status when the child has ended (reaping it), else nothing.
  std::optional<int> poll();
  // Blocks until the child ends; its exit status.
  int wait();
  // Waits at most `timeout`; nothing when the child still runs then.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

  // SIGKILL to the child; no effect once it has been reaped.
  void kill();
  // SIGKILL to the child's whole process group when it leads one (members
  // that outlived it included), else the same as kill(). Never signals the
  // caller's own group.
  void kill_group();

  // Writes `input` to the stdin pipe and closes it, and reads the stdout and
  // stderr pipes at the same time until both reach end of file, then waits
  // for the child; all within `timeout` when one is given. Reading both pipes
  // together means a child that fills one of them cannot block the other.
  // The pipes are closed afterwards. On time-out the child is left running
  // and the output read so far comes back with timed_out set. Throws
  // std::invalid_argument for non-empty input without a stdin pipe and
  // std::system_error on a pipe failure. A child that stops reading its input
  // early is not an error.
  Communication communicate(std::string_view input = {},
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Lets the child run on without this object; a background thread reaps it
  // when it ends. The pipe ends are closed. The Child is empty afterwards.
  void detach();

 private:
  Child() = default;
  // Kills (when running) and reaps; for the destructor and move assignment.
  void finish() noexcept;
  void clear();

  pid_t pid_ = -1;
  bool leads_group_ = false;
  std::optional<int> returncode_;
  UniqueFd pidfd_;
  UniqueFd stdin_pipe_;
  UniqueFd stdout_pipe_;
  UniqueFd stderr_pipe_;
};

// A process descriptor of `pid` (any process, not only a child), polling
// readable once it has ended; empty when it is already gone.
UniqueFd process_fd(pid_t pid);
// SIGKILL through a process descriptor: never a process that reused the pid.
void kill_by_process_fd(const UniqueFd& process);

}  // namespace brevane::process_manager
