// The one way this system starts child processes: every child goes through
// popen_hidden, run_hidden or call_hidden, which apply the windowless start
// policy (start_options.h) and start the child with posix_spawn.
//
//   RunOptions options;
//   options.capture_output = true;
//   options.timeout = std::chrono::seconds(30);
//   CompletedProcess done = run_hidden({"mcs", "-target:library", "probe.cs"}, options);
//
// Exit statuses follow Child (child.h): the exit code, or minus the signal
// number for a child that a signal ended. Stateless apart from the children
// handed out; any thread may call these functions.
#pragma once

#include "brevane/process/child.h"
#include "brevane/process/start_options.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevane::process_manager {

// Options of the waiting forms on top of the start options.
struct RunOptions : StartOptions {
  // Written to the child's standard input, which becomes a pipe.
  std::optional<std::string> input;
  // Pipes standard output and error into the CompletedProcess; the two
  // streams must then be left at inherit.
  bool capture_output = false;
  // On expiry the child's process group is killed and TimeoutExpired thrown.
  // A child waited for with a time-out always leads a new process group, so
  // that the kill reaches everything it started.
  std::optional<std::chrono::milliseconds> timeout;
  // A non-zero exit status throws CalledProcessError.
  bool check = false;
};

struct CompletedProcess {
  std::vector<std::string> args;
  int returncode = 0;
  // The captured streams; empty when not piped.
  std::string stdout_text;
  std::string stderr_text;
};

// A child that did not finish as asked.
class ProcessError : public std::runtime_error {
 public:
  ProcessError(const std::string& message, std::vector<std::string> cmd, std::string stdout_text,
               std::string stderr_text);
  const std::vector<std::string>& cmd() const { return cmd_; }
  const std::string& stdout_text() const { return stdout_text_; }
  const std::string& stderr_text() const { return stderr_text_; }

 private:
  std::vector<std::string> cmd_;
  std::string stdout_text_;
  std::string stderr_text_;
};

// The time-out expired; the child's group was killed and reaped. Carries the
// output read until then.
class TimeoutExpired : public ProcessError {
 public:
  TimeoutExpired(std::vector<std::string> cmd, std::chrono::milliseconds timeout,
                 std::string stdout_text, std::string stderr_text);
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// `check` was set and the child ended with a non-zero status.
class CalledProcessError : public ProcessError {
 public:
  CalledProcessError(std::vector<std::string> cmd, int returncode, std::string stdout_text,
                     std::string stderr_text);
  int returncode() const { return returncode_; }

 private:
  int returncode_;
};

// Starts `cmd` with the merged options and returns at once. Spawn failures
// as Child::spawn.
Child popen_hidden(const std::vector<std::string>& cmd, const StartOptions& options = {},
                   HiddenPolicy policy = {});

// Starts `cmd`, feeds `input`, collects the captured streams while waiting,
// and honours `timeout` and `check`.
CompletedProcess run_hidden(const std::vector<std::string>& cmd, const RunOptions& options = {},
                            HiddenPolicy policy = {});

// run_hidden's exit status.
int call_hidden(const std::vector<std::string>& cmd, const RunOptions& options = {},
                HiddenPolicy policy = {});

// A copy of this process's environment.
Environment current_environment();

// A new environment for a child interpreter that must find the product's
// packages: `base` (or, when it is absent or empty, this process's
// environment) with the absolute, symlink-resolved `root` put in front of
// PYTHONPATH, joined with ":". An old value that already holds the root
// keeps it, so the root then stands twice.
Environment env_with_pythonpath(const std::filesystem::path& root,
                                const std::optional<Environment>& base = std::nullopt);

}  // namespace brevane::process_manager
