/*
 * Checks process_alive and kill_process_tree on real children, using pipes to end a child on cue
 * or to learn a grandchild's id.
 */
#include "brevane/process/liveness.h"

#include "brevane/process/process_manager.h"
#include "pipe_reading.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace brevane::process_manager;
using testing_support::read_line;

TEST(ProcessAlive, RunningEndedAndInvalidIds) {
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));

  Child child = popen_hidden({"/bin/sh", "-c", "read line"}, [] {
    StartOptions options;
    options.stdin_stream = Stream::pipe();
    return options;
  }());
  const pid_t pid = child.pid();
  EXPECT_TRUE(process_alive(pid));
  child.stdin_pipe().reset();  // end of input: the child ends
  siginfo_t info{};
  // WNOWAIT waits for the end without reaping, so the child stays a zombie until child.wait()
  // below.
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_alive(pid)) << "a zombie counts as dead";
  child.wait();
  EXPECT_FALSE(process_alive(pid));
}

TEST(KillProcessTree, KillsTheGroupALeaderHeads) {
  StartOptions options;
  options.stdout_stream = Stream::pipe();
  Child child = popen_hidden({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, options, {.new_process_group = true});
  // The shell prints the id after starting the sleep, so once the line is read the grandchild
  // exists.
  const pid_t grandchild = std::stoi(read_line(child.stdout_pipe()));
  EXPECT_TRUE(kill_process_tree(child.pid()));
  EXPECT_EQ(child.wait(), -9);
  bool gone = false;
  // A grandchild cannot be waited for from here, so its end is polled: 500 rounds of 10 ms, about
  // five seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !process_alive(grandchild);
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(KillProcessTree, KillsAProcessOutsideAGroupAlone) {
  Child child = popen_hidden({"/bin/sleep", "30"});
  EXPECT_TRUE(kill_process_tree(child.pid()));  // the test process survives
  EXPECT_EQ(child.wait(), -9);
  // The id has been reaped by wait(), so there is nothing left to signal.
  EXPECT_FALSE(kill_process_tree(child.pid()));
  EXPECT_FALSE(kill_process_tree(0));
}
