/*
 * Runs real commands, many of them through /bin/sh, to pin down how children are started, fed,
 * timed out, killed and reaped. run_hidden and call_hidden are one-shot calls whose result or
 * exception is inspected, while popen_hidden returns a Child that the tests drive through its
 * pipes and signals. Processes that this one cannot wait for are polled with a bounded wait. The
 * last tests only build environment maps and start nothing.
 */
#include "brevane/process/process_manager.h"

#include "brevane/process/liveness.h"
#include "pipe_reading.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

using namespace brevane::process_manager;
using namespace std::chrono_literals;
using testing_support::EnvGuard;
using testing_support::read_line;
using testing_support::TempDir;

namespace {

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Capturing claims the child's output streams, so these options must not be combined with an
// explicit stdout stream; StartFailuresAndMisuseThrow checks that this is refused.
RunOptions captured() {
  RunOptions options;
  options.capture_output = true;
  return options;
}

// Polls `condition` for up to five seconds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the final sleep, or a change during those last 10 ms would be missed.
  return condition();
}

// True once the process is gone from the process table (reaped by someone).
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(RunHidden, CapturesBothStreamsAndTheExitStatus) {
  CompletedProcess done = run_hidden(sh("printf out; printf err >&2; exit 3"), captured());
  EXPECT_EQ(done.args, sh("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(done.returncode, 3);
  EXPECT_EQ(done.stdout_text, "out");
  EXPECT_EQ(done.stderr_text, "err");
  EXPECT_EQ(call_hidden(sh("exit 3")), 3);
}

TEST(RunHidden, PassesWorkingFolderEnvironmentAndInput) {
  TempDir dir;
  RunOptions options = captured();
  options.cwd = dir.path();
  // The given environment replaces the parent's instead of adding to it: HOME is unset in the
  // child, so the script prints "nohome".
  options.env = Environment{{"ONLY", "this"}};
  options.input = "line one\nline two\n";
  CompletedProcess done =
      run_hidden({"/bin/sh", "-c", "pwd; echo \"$ONLY ${HOME:-nohome}\"; cat"}, options);
  // The expected folder is resolved first, because pwd may print the real path when the temporary
  // folder is reached through a link.
  EXPECT_EQ(done.stdout_text, std::filesystem::canonical(dir.path()).string() +
                                  "\nthis nohome\nline one\nline two\n");
}

TEST(RunHidden, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 2 MB to stderr first, then 2 MB to stdout: far beyond a pipe's buffer.
  RunOptions options = captured();
  // If reading did deadlock, the time-out would turn a hang into a failure.
  options.timeout = 60s;
  // The child blocks on stderr until someone reads it, so a parent that drained stdout to its end
  // first would wait forever. Both pipes must be read side by side.
  CompletedProcess done = run_hidden(
      sh("head -c 2000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o"), options);
  EXPECT_EQ(done.returncode, 0);
  EXPECT_EQ(done.stderr_text, std::string(2000000, 'e'));
  EXPECT_EQ(done.stdout_text, std::string(2000000, 'o'));
}

TEST(RunHidden, LargeInputToAChildThatStopsReadingIsNoError) {
  RunOptions options = captured();
  // 1 MiB is more than a pipe holds by default, and head leaves after five bytes. The rest of the
  // write meets a closed pipe, which must neither throw nor end the test process by SIGPIPE.
  options.input = std::string(1 << 20, 'x');
  CompletedProcess done = run_hidden(sh("head -c 5; exit 4"), options);
  EXPECT_EQ(done.stdout_text, "xxxxx");
  EXPECT_EQ(done.returncode, 4);
}

TEST(RunHidden, TimeoutKillsTheWholeGroupAndReportsOutputSoFar) {
  RunOptions options = captured();
  options.timeout = 300ms;
  pid_t grandchild = 0;
  try {
    // The background sleep is a grandchild that also holds the stdout pipe. Killing the shell
    // alone would leave it running for 30 seconds.
    run_hidden(sh("sleep 30 & echo $!; wait"), options);
    FAIL() << "no time-out";
  } catch (const TimeoutExpired& error) {
    EXPECT_EQ(error.timeout(), 300ms);
    EXPECT_EQ(error.cmd(), sh("sleep 30 & echo $!; wait"));
    // The message joins the arguments with blanks, without quoting them, and gives the limit in
    // seconds: 300 ms reads as 0.3.
    EXPECT_STREQ(error.what(), "Command '/bin/sh -c sleep 30 & echo $!; wait' timed out after 0.3 seconds");
    grandchild = std::stoi(error.stdout_text());
  }
  // Without a real id the next check would prove nothing, since process_alive(0) is false anyway.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
}

TEST(RunHidden, CheckTurnsFailureIntoCalledProcessError) {
  RunOptions options = captured();
  // With `check` set, a non-zero status is thrown instead of returned, and the output captured so
  // far travels in the exception.
  options.check = true;
  EXPECT_EQ(run_hidden(sh("echo fine"), options).stdout_text, "fine\n");
  try {
    run_hidden(sh("echo partial; exit 2"), options);
    FAIL() << "no error";
  } catch (const CalledProcessError& error) {
    EXPECT_EQ(error.returncode(), 2);
    EXPECT_EQ(error.stdout_text(), "partial\n");
    EXPECT_STREQ(error.what(), "Command '/bin/sh -c echo partial; exit 2' returned non-zero exit status 2.");
  }
}

TEST(RunHidden, SignalEndedChildHasNegativeStatus) {
  // An end by signal is reported as the negated signal number, which keeps it apart from the
  // ordinary exit statuses 0 to 255.
  EXPECT_EQ(call_hidden(sh("kill -9 $$")), -9);
  EXPECT_EQ(call_hidden(sh("kill -TERM $$")), -SIGTERM);
}

TEST(RunHidden, StartFailuresAndMisuseThrow) {
  // A program that cannot be started is an exception in the caller, not an exit status, whether it
  // is named by path or looked up. A missing working folder is reported the same way.
  EXPECT_THROW(run_hidden({"/nonexistent/program"}), std::system_error);
  EXPECT_THROW(run_hidden({"no-such-program-on-the-path"}), std::system_error);
  RunOptions missing_cwd;
  missing_cwd.cwd = "/nonexistent/folder";
  EXPECT_THROW(run_hidden({"/bin/true"}, missing_cwd), std::system_error);
  EXPECT_THROW(run_hidden({}), std::invalid_argument);
  RunOptions both = captured();
  both.stdout_stream = Stream::null();
  EXPECT_THROW(run_hidden({"/bin/true"}, both), std::invalid_argument);
}

TEST(RunHidden, NullAndCallerDescriptorStreams) {
  TempDir dir;
  auto log = dir.path() / "log.txt";
  // O_CLOEXEC closes this descriptor itself at exec, so "logged" can reach the file only through
  // the stdout made from it.
  UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  RunOptions options;
  options.stdout_stream = Stream::from_fd(file.get());
  options.stderr_stream = Stream::null();
  EXPECT_EQ(call_hidden(sh("echo logged; echo dropped >&2"), options), 0);
  EXPECT_EQ(testing_support::read_file(log), "logged\n");
}

TEST(RunHidden, CloseFdsHidesTheParentsDescriptors) {
  UniqueFd inheritable(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
  ASSERT_TRUE(inheritable);
  // The shell looks for the parent's descriptor number among its own: `[ -e ... ]` exits with 0
  // when it is open there and with 1 when it is not. The second call below shows that closing is
  // the default.
  const auto probe = sh("[ -e /proc/$$/fd/" + std::to_string(inheritable.get()) + " ]");
  RunOptions keep;
  keep.close_fds = false;
  EXPECT_EQ(call_hidden(probe, keep), 0);
  EXPECT_EQ(call_hidden(probe), 1);
}

TEST(PopenHidden, PipesPollWaitAndKill) {
  StartOptions options;
  options.stdin_stream = Stream::pipe();
  options.stdout_stream = Stream::pipe();
  Child child = popen_hidden({"/bin/cat"}, options);
  EXPECT_GT(child.pid(), 0);
  EXPECT_FALSE(child.leads_group());
  // cat keeps running while its input is open, so both poll() and a wait that runs out give an
  // empty result, not a status.
  EXPECT_FALSE(child.poll());
  EXPECT_FALSE(child.wait_for(50ms));
  ASSERT_EQ(::write(child.stdin_pipe().get(), "ping\n", 5), 5);
  EXPECT_EQ(read_line(child.stdout_pipe()), "ping");
  child.kill();
  EXPECT_EQ(child.wait(), -9);
  // The status is kept after the child has been reaped, so asking again is harmless and gives the
  // same value.
  EXPECT_EQ(child.poll(), -9);
  EXPECT_EQ(child.returncode(), -9);
}

TEST(PopenHidden, CommunicateAndWaitForAnEndingChild) {
  StartOptions options;
  options.stdin_stream = Stream::pipe();
  options.stdout_stream = Stream::pipe();
  Child child = popen_hidden({"/usr/bin/sort"}, options);
  // sort writes nothing before its input ends, so communicate() must close stdin after writing or
  // this would run into the time-out.
  Communication got = child.communicate("b\na\n", 10s);
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.stdout_text, "a\nb\n");
  EXPECT_EQ(child.returncode(), 0);
  EXPECT_FALSE(child.stdout_pipe());

  Child quick = popen_hidden(sh("exit 5"));
  EXPECT_EQ(quick.wait_for(10s), 5);
}

TEST(PopenHidden, NewProcessGroupAndGroupKill) {
  StartOptions options;
  options.stdout_stream = Stream::pipe();
  Child child = popen_hidden(sh("sleep 30 & echo $!; wait"), options, {.new_process_group = true});
  EXPECT_TRUE(child.leads_group());
  // A group leader's group id equals its own process id, and the grandchild inherits that group,
  // which is how kill_group() reaches it.
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  pid_t grandchild = std::stoi(read_line(child.stdout_pipe()));
  EXPECT_EQ(::getpgid(grandchild), child.pid());
  child.kill_group();
  EXPECT_EQ(child.wait(), -9);
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));

  // Not hidden: the group request has no effect; the child stays in ours.
  Child plain = popen_hidden({"/bin/sleep", "30"}, {}, {.new_process_group = true, .hide_window = false});
  EXPECT_FALSE(plain.leads_group());
  // The sleep is still running here; the destructor of `plain` ends it.
  EXPECT_EQ(::getpgid(plain.pid()), ::getpgrp());
}

TEST(ChildLifetime, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    Child child = popen_hidden({"/bin/sleep", "30"});
    pid = child.pid();
    // Only `moved` may kill and reap at the end of the block.
    Child moved = std::move(child);  // the moved-from object owns nothing
    EXPECT_EQ(child.pid(), -1);
  }
  // A zombie would still be found by signal 0, so this shows that the destructor waited for the
  // child as well as killing it.
  EXPECT_TRUE(reaped(pid));
}

TEST(ChildLifetime, DestroyingAnEndedChildReapsIt) {
  pid_t pid;
  {
    Child child = popen_hidden(sh("exit 0"));
    pid = child.pid();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);  // ended, still unreaped
    EXPECT_FALSE(reaped(pid));
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(ChildLifetime, DetachedChildRunsOnAndIsReapedWhenItEnds) {
  TempDir dir;
  auto marker = dir.path() / "done";
  // The short sleep keeps the child running until detach() has been called.
  Child child = popen_hidden(sh("sleep 0.2; touch '" + marker.string() + "'"));
  pid_t pid = child.pid();
  child.detach();
  EXPECT_EQ(child.pid(), -1);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  // No Child object refers to the process any more, yet it must not remain a zombie, so the
  // reaping has to happen without the caller.
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
}

TEST(EnvWithPythonpath, PrependsTheResolvedRoot) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const std::string root = std::filesystem::canonical(dir.path() / "real").string();

  EXPECT_EQ(env_with_pythonpath(dir.path() / "link", Environment{{"PYTHONPATH", "/v"}, {"X", "1"}}),
            (Environment{{"PYTHONPATH", root + ":/v"}, {"X", "1"}}));
  // An empty value counts as absent: the result is the root alone, without a trailing ":". A root
  // that is already listed, as in the next check, is added again and not merged.
  EXPECT_EQ(env_with_pythonpath(dir.path() / "link", Environment{{"PYTHONPATH", ""}})["PYTHONPATH"], root);
  EXPECT_EQ(env_with_pythonpath(dir.path() / "link", Environment{{"PYTHONPATH", root}})["PYTHONPATH"],
            root + ":" + root);
}

TEST(EnvWithPythonpath, EmptyOrMissingBaseCopiesTheProcessEnvironment) {
  TempDir dir;
  // A value of nullopt removes the variable for the time of the test, so PYTHONPATH below comes
  // from the function alone.
  EnvGuard guard({{"BREVANE_PROBE", "yes"}, {"PYTHONPATH", std::nullopt}});
  const std::string root = std::filesystem::canonical(dir.path()).string();
  // An absent base and an empty one mean the same: start from the process environment.
  for (const auto& base : {std::optional<Environment>{}, std::optional<Environment>{Environment{}}}) {
    Environment env = env_with_pythonpath(dir.path(), base);
    EXPECT_EQ(env["BREVANE_PROBE"], "yes");
    EXPECT_EQ(env["PYTHONPATH"], root);
  }
  EXPECT_FALSE(::getenv("PYTHONPATH"));  // the process environment is untouched
}
