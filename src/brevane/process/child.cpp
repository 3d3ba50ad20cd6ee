/*
 * Starts a program through posix_spawn, talks to it over pipes and reaps it. spawn turns the start
 * options into file actions and attributes, then fills a Child with the pid, a pidfd and the
 * parent's pipe ends. communicate drives the pipes from a single poll loop and then goes through
 * wait or wait_for, which end in waitpid. The first successful waitpid stores returncode_, and
 * from then on waiting, polling and kill answer from that field, because the kernel may give a
 * reaped pid to another process.
 */
#include "brevane/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace brevane::process_manager {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The posix_spawn family returns the error number instead of setting errno, so its results go
// through here. Calls that return -1 pass errno to throw_errno themselves.
void check(int rc, const char* what) {
  if (rc != 0) throw_errno(rc, what);
}

// An exit with code 3 gives 3, an end by SIGKILL gives -9. The sign keeps the two apart, since
// exit codes run from 0 to 255.
int decode_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Ties the init and destroy calls to a scope, so a throw halfway through spawn still releases the
// actions. Copying is deleted because two owners would destroy the same object twice.
class FileActions {
 public:
  FileActions() { check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init"); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { check(posix_spawnattr_init(&attr_), "posix_spawnattr_init"); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A pipe whose both ends close on exec; the child's end reaches the child
// only through the dup2 of the file actions.
void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // O_CLOEXEC is set as the pipe is created. Setting it in a second step would leave a moment in
  // which a spawn on another thread could inherit both ends and hold back end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// Adds the file actions that give the child `stream` as descriptor `target`.
// For a pipe, `parent_end` receives the parent's end and `child_end` keeps
// the child's end open until the spawn is done.
void route_stream(const Stream& stream, int target, FileActions& actions, UniqueFd& parent_end,
                  UniqueFd& child_end) {
  switch (stream.kind) {
    case Stream::Kind::inherit:
      return;
    case Stream::Kind::pipe:
      // The direction depends on the stream: the child reads its stdin, so it gets the read end
      // there and the write end for stdout and stderr.
      if (target == STDIN_FILENO) make_pipe(child_end, parent_end);
      else make_pipe(parent_end, child_end);
      // The copy that dup2 makes does not carry close-on-exec, so `target` survives the exec while
      // the original pipe end closes.
      check(posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target), "adddup2");
      return;
    case Stream::Kind::null:
      check(posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                             target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0),
            "addopen");
      return;
    case Stream::Kind::fd:
      if (stream.fd < 0) throw std::invalid_argument("Stream::from_fd needs an open descriptor");
      check(posix_spawn_file_actions_adddup2(actions.get(), stream.fd, target), "adddup2");
      return;
  }
}

// Blocks SIGPIPE in this thread while the parent writes to a child's stdin,
// so a child that closed its input gives EPIPE instead of ending the parent;
// a SIGPIPE raised meanwhile is consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    // Remembers a SIGPIPE that was pending before this object existed, so that the destructor
    // leaves it for whoever it was meant for.
    was_pending_ = pending();
  }
  ~SigpipeBlock() {
    if (!was_pending_ && pending()) {
      timespec zero{};
      // The zero timeout makes this return at once. It has to come before the mask is restored, or
      // the pending signal would be delivered at that moment.
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static bool pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
  }
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so the system call is
// made directly.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Converts a deadline to poll's timeout: -1 (no limit) without one, 0 once it has passed. Rounding
// up turns 0.3 ms left into 1, where rounding down would give 0 and make the caller spin until the
// deadline.
int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Reads what is available; closes the descriptor at end of file.
void read_some(UniqueFd& fd, std::string& into) {
  char buffer[65536];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
  else if (n == 0) fd.reset();
  else if (errno != EINTR && errno != EAGAIN) throw_errno(errno, "read from child");
}

// Writes at most PIPE_BUF bytes, which never blocks on a pipe that polled
// writable; closes the descriptor when all is written or the child is gone.
void write_some(UniqueFd& fd, std::string_view input, std::size_t& written) {
  // With a PIPE_BUF of 4096, an input of 10000 bytes goes out as 4096, 4096 and 1808, one piece
  // per poll round, so output is read in between.
  std::size_t chunk = std::min<std::size_t>(PIPE_BUF, input.size() - written);
  if (chunk > 0) {
    ssize_t n = ::write(fd.get(), input.data() + written, chunk);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno == EPIPE) {
      fd.reset();
      return;
    } else if (errno != EINTR && errno != EAGAIN) {
      throw_errno(errno, "write to child");
    }
  }
  if (written == input.size()) fd.reset();
}

}  // namespace

Child Child::spawn(const std::vector<std::string>& cmd, const StartOptions& options,
                   bool new_process_group) {
  if (cmd.empty()) throw std::invalid_argument("cannot start an empty command");
  Child child;
  FileActions actions;
  // The child's pipe ends must stay open until posix_spawnp has run and close when spawn returns.
  // If the parent kept a write end, reading that stream would never reach end of file.
  UniqueFd child_ends[3];
  route_stream(options.stdin_stream, STDIN_FILENO, actions, child.stdin_pipe_, child_ends[0]);
  route_stream(options.stdout_stream, STDOUT_FILENO, actions, child.stdout_pipe_, child_ends[1]);
  route_stream(options.stderr_stream, STDERR_FILENO, actions, child.stderr_pipe_, child_ends[2]);
  // Passed descriptors are first copied above every target, so that no copy
  // lands on a descriptor still to be passed.
  std::vector<UniqueFd> passed;
  for (std::size_t i = 0; i < options.pass_fds.size(); ++i) {
    // Two passed descriptors get the targets 3 and 4, and their copies start at 69 (3 + 2 + 64).
    // Passing {4, 3} shows the need: a direct dup2 of 4 onto 3 would overwrite the 3 that is still
    // to be passed.
    const int high = ::fcntl(options.pass_fds[i], F_DUPFD_CLOEXEC, static_cast<int>(3 + options.pass_fds.size()) + 64);
    if (high < 0) throw_errno(errno, "fcntl F_DUPFD_CLOEXEC");
    passed.emplace_back(high);
    check(posix_spawn_file_actions_adddup2(actions.get(), high, static_cast<int>(3 + i)), "adddup2");
  }
  const int first_closed = static_cast<int>(3 + options.pass_fds.size());
  if (options.close_fds) {
    // File actions run in the order they were added, so this must follow the dup2 actions, whose
    // sources lie in the range it closes. With two passed descriptors it closes from 5 up.
    check(posix_spawn_file_actions_addclosefrom_np(actions.get(), first_closed), "addclosefrom");
  }
  if (options.cwd) {
    // Takes effect in the child before the exec, so a relative program path containing "/" is
    // resolved against this folder.
    check(posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str()), "addchdir");
  }

  // The child starts with no blocked signals and SIGPIPE at its default even
  // when the parent blocks or ignores them.
  SpawnAttributes attributes;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t no_signals, defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  check(posix_spawnattr_setsigmask(attributes.get(), &no_signals), "setsigmask");
  check(posix_spawnattr_setsigdefault(attributes.get(), &defaults), "setsigdefault");
  if (new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is why kill_group can pass
    // pid_ to killpg.
    check(posix_spawnattr_setpgroup(attributes.get(), 0), "setpgroup");
  }
  // The mask, default signals and group set above are ignored unless their flags are set here.
  check(posix_spawnattr_setflags(attributes.get(), flags), "setflags");

  std::vector<char*> argv;
  for (const auto& arg : cmd) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& [name, value] : *options.env) env_entries.push_back(name + "=" + value);
    // Pointers are taken in a second loop, after env_entries has stopped growing. A reallocation
    // would move the strings and leave earlier pointers dangling.
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cmd[0].c_str(), actions.get(), attributes.get(), argv.data(),
                        options.env ? envp.data() : environ);
  if (rc != 0) throw_errno(rc, "cannot start " + cmd[0]);
  // Set only after a successful start. When an earlier step throws, pid_ is still -1 and the
  // destructor has no process to kill.
  child.pid_ = pid;
  child.leads_group_ = new_process_group;
  // A child that has already ended can still be opened, because it stays a zombie until this
  // object reaps it.
  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    // Saved first, since the system calls in finish() may overwrite errno. finish() kills and
    // reaps the child, as the caller gets no Child to do it with.
    int error = errno;
    child.finish();
    throw_errno(error, "pidfd_open");
  }
  child.pidfd_.reset(pidfd);
  return child;
}

// Leaves `other` with pid -1, so its destructor does nothing. Its leads_group_ keeps the old
// value, which is harmless because kill_group checks the pid first.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      returncode_(std::exchange(other.returncode_, std::nullopt)),
      pidfd_(std::move(other.pidfd_)),
      stdin_pipe_(std::move(other.stdin_pipe_)),
      stdout_pipe_(std::move(other.stdout_pipe_)),
      stderr_pipe_(std::move(other.stderr_pipe_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Ends the process held so far before its pid is overwritten. The self-assignment test above
    // keeps an object from killing its own child here.
    finish();
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = other.leads_group_;
    returncode_ = std::exchange(other.returncode_, std::nullopt);
    pidfd_ = std::move(other.pidfd_);
    stdin_pipe_ = std::move(other.stdin_pipe_);
    stdout_pipe_ = std::move(other.stdout_pipe_);
    stderr_pipe_ = std::move(other.stderr_pipe_);
  }
  return *this;
}

Child::~Child() { finish(); }

void Child::finish() noexcept {
  if (pid_ <= 0 || returncode_) return;
  try {
    // poll comes first so that a child that has already ended is just reaped, in which case its
    // group gets no signal. After the SIGKILL, wait blocks until the child is gone.
    if (!poll()) {
      kill_group();
      wait();
    }
  } catch (const std::system_error&) {
    // Only when the process was reaped elsewhere; nothing is left to release.
  }
}

std::optional<int> Child::poll() {
  if (returncode_ || pid_ <= 0) return returncode_;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) throw_errno(errno, "waitpid");
  // With WNOHANG, waitpid returns 0 while the child runs, and returncode_ then stays empty.
  if (r == pid_) returncode_ = decode_status(status);
  return returncode_;
}

int Child::wait() {
  if (returncode_) return *returncode_;
  if (pid_ <= 0) throw std::logic_error("wait on an empty Child");
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) throw_errno(errno, "waitpid");
  returncode_ = decode_status(status);
  return *returncode_;
}

// Sleeps on the pidfd, which turns readable when the child ends, so wait() then has a status to
// collect. A timeout of zero still checks once. An empty Child gives nothing.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (returncode_ || pid_ <= 0) return returncode_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    pollfd entry{pidfd_.get(), POLLIN, 0};
    int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) throw_errno(errno, "poll");
    if (ready > 0) return wait();
    // poll can time out before the deadline when remaining_ms cut the wait to INT_MAX, and the
    // loop then goes on. At the deadline a last poll() catches a child that ended just then.
    if (ready == 0 && Clock::now() >= deadline) return poll();
  }
}

void Child::kill() {
  if (pid_ <= 0 || returncode_) return;
  // An unreaped child, even a zombie, always exists for kill.
  ::kill(pid_, SIGKILL);
}

void Child::kill_group() {
  if (pid_ <= 0) return;
  // Without a group of its own the child belongs to another group, possibly the caller's, so just
  // the child is signalled. There is no returncode_ test for a leader, since members can outlive
  // it.
  if (!leads_group_) return kill();
  // The group may be gone already (ESRCH), which is fine.
  ::killpg(pid_, SIGKILL);
}

Communication Child::communicate(std::string_view input,
                                 std::optional<std::chrono::milliseconds> timeout) {
  if (!input.empty() && !stdin_pipe_) {
    throw std::invalid_argument("input given for a child without a stdin pipe");
  }
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  Communication result;
  std::size_t written = 0;
  // With nothing to send, closing stdin at once gives the child end of file, so a program that
  // reads to the end does not hang.
  if (stdin_pipe_ && input.empty()) stdin_pipe_.reset();
  std::optional<SigpipeBlock> sigpipe_block;
  if (stdin_pipe_) sigpipe_block.emplace();

  // Each round lists the pipes that are still open, so a stream closed by read_some or write_some
  // drops out. The loop ends when none is left. End of file on an output needs every holder of its
  // write end to close it, including processes the child started.
  while (stdin_pipe_ || stdout_pipe_ || stderr_pipe_) {
    pollfd entries[3];
    UniqueFd* owners[3];
    nfds_t count = 0;
    if (stdin_pipe_) {
      entries[count] = {stdin_pipe_.get(), POLLOUT, 0};
      owners[count++] = &stdin_pipe_;
    }
    if (stdout_pipe_) {
      entries[count] = {stdout_pipe_.get(), POLLIN, 0};
      owners[count++] = &stdout_pipe_;
    }
    if (stderr_pipe_) {
      entries[count] = {stderr_pipe_.get(), POLLIN, 0};
      owners[count++] = &stderr_pipe_;
    }
    int wait_ms = remaining_ms(deadline);
    int ready = ::poll(entries, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    if (ready == 0) {
      if (deadline && Clock::now() >= *deadline) {
        result.timed_out = true;
        return result;
      }
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event counts, not just the requested one: a hang-up leads to a read that returns 0,
      // and an error on stdin to a write that fails with EPIPE. Both close the pipe.
      if (entries[i].revents == 0) continue;
      UniqueFd& fd = *owners[i];
      if (&fd == &stdin_pipe_) write_some(fd, input, written);
      else read_some(fd, &fd == &stdout_pipe_ ? result.stdout_text : result.stderr_text);
    }
  }

  // A child may close its outputs and keep running, so the end of the pipes is not the end of the
  // process. The wait gets what is left of the same deadline, not a fresh timeout.
  if (!deadline) {
    wait();
  } else if (!wait_for(std::chrono::milliseconds(remaining_ms(deadline)))) {
    result.timed_out = true;
  }
  return result;
}

void Child::detach() {
  if (pid_ > 0 && !returncode_) {
    // The pid is captured by value because the Child may be destroyed long before the thread
    // finishes. The clear() below then drops the pid, so the destructor does not kill the process.
    std::thread([pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  clear();
}

UniqueFd process_fd(pid_t pid) { return UniqueFd(open_pidfd(pid)); }

void kill_by_process_fd(const UniqueFd& process) {
  // An empty descriptor is skipped, and the result is ignored, so a process that has already ended
  // is no error.
  if (process) ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
}

void Child::clear() {
  pid_ = -1;
  returncode_.reset();
  pidfd_.reset();
  stdin_pipe_.reset();
  stdout_pipe_.reset();
  stderr_pipe_.reset();
}

}  // namespace brevane::process_manager
