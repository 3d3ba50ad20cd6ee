/*
 * Starts child processes under the windowless policy, optionally waits for them, and builds
 * environments for them. Options pass through merge_hidden first, and the merged result, not the
 * caller's record, decides whether the child leads a process group. run_hidden then drives one
 * child through spawn, communicate and exit status, turning an expired time-out or a checked
 * failure into an exception that carries the output. call_hidden only narrows that result to the
 * status.
 */
#include "brevane/process/process_manager.h"

#include "brevane/text/join.h"
#include "brevane/text/json_text.h"

#include <string_view>

extern char** environ;

namespace brevane::process_manager {
namespace {

// Converts milliseconds to fractional seconds for the text, so 1500 ms is reported as 1.5 seconds.
std::string timeout_message(const std::vector<std::string>& cmd, std::chrono::milliseconds timeout) {
  return "Command '" + brevane::text::join(cmd, " ") + "' timed out after " +
         text::format_float(static_cast<double>(timeout.count()) / 1000.0) + " seconds";
}

// A negative status is a signal number with its sign flipped: -9 gives "died with signal 9.",
// while 2 gives "returned non-zero exit status 2."
std::string status_message(const std::vector<std::string>& cmd, int returncode) {
  if (returncode < 0) {
    return "Command '" + brevane::text::join(cmd, " ") + "' died with signal " + std::to_string(-returncode) + ".";
  }
  return "Command '" + brevane::text::join(cmd, " ") + "' returned non-zero exit status " +
         std::to_string(returncode) + ".";
}

}  // namespace

ProcessError::ProcessError(const std::string& message, std::vector<std::string> cmd,
                           std::string stdout_text, std::string stderr_text)
    : std::runtime_error(message),
      cmd_(std::move(cmd)),
      stdout_text_(std::move(stdout_text)),
      stderr_text_(std::move(stderr_text)) {}

// `cmd` is copied into the base, not moved, because the message argument reads it too and C++
// leaves the order of evaluating the two arguments open.
TimeoutExpired::TimeoutExpired(std::vector<std::string> cmd, std::chrono::milliseconds timeout,
                               std::string stdout_text, std::string stderr_text)
    : ProcessError(timeout_message(cmd, timeout), cmd, std::move(stdout_text), std::move(stderr_text)),
      timeout_(timeout) {}

CalledProcessError::CalledProcessError(std::vector<std::string> cmd, int returncode,
                                       std::string stdout_text, std::string stderr_text)
    : ProcessError(status_message(cmd, returncode), cmd, std::move(stdout_text), std::move(stderr_text)),
      returncode_(returncode) {}

Child popen_hidden(const std::vector<std::string>& cmd, const StartOptions& options,
                   HiddenPolicy policy) {
  const StartOptions merged = merge_hidden(options, policy);
  return Child::spawn(cmd, merged, starts_process_group(merged));
}

CompletedProcess run_hidden(const std::vector<std::string>& cmd, const RunOptions& options,
                            HiddenPolicy policy) {
  // Copies only the StartOptions part of the RunOptions; input, timeout and check are still read
  // from `options` below.
  StartOptions start = options;
  if (options.capture_output) {
    // Inherit doubles as "not set", so a caller who asks for inherit explicitly is not told apart
    // from one who left the field alone.
    if (start.stdout_stream != Stream::inherit() || start.stderr_stream != Stream::inherit()) {
      throw std::invalid_argument("capture_output cannot be combined with stdout or stderr streams");
    }
    start.stdout_stream = Stream::pipe();
    start.stderr_stream = Stream::pipe();
  }
  if (options.input) {
    if (start.stdin_stream != Stream::inherit()) {
      throw std::invalid_argument("input cannot be combined with a stdin stream");
    }
    start.stdin_stream = Stream::pipe();
  }
  const StartOptions merged = merge_hidden(start, policy);
  // A time-out forces a new group even when the flags ask for none, since kill_group below must
  // not depend on the caller's policy.
  Child child = Child::spawn(cmd, merged, starts_process_group(merged) || options.timeout.has_value());
  Communication got = child.communicate(options.input.value_or(""), options.timeout);
  if (got.timed_out) {
    // Kill before wait: waiting first could block for as long as the child keeps running. Throwing
    // here also means `check` is not consulted after a time-out.
    child.kill_group();
    child.wait();
    throw TimeoutExpired(cmd, *options.timeout, std::move(got.stdout_text), std::move(got.stderr_text));
  }
  CompletedProcess done{cmd, *child.returncode(), std::move(got.stdout_text), std::move(got.stderr_text)};
  if (options.check && done.returncode != 0) {
    // Signal deaths count as failures too, their status being negative and so non-zero.
    throw CalledProcessError(cmd, done.returncode, done.stdout_text, done.stderr_text);
  }
  return done;
}

int call_hidden(const std::vector<std::string>& cmd, const RunOptions& options, HiddenPolicy policy) {
  return run_hidden(cmd, options, policy).returncode;
}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // Entries without "=" have no name to store and are skipped. The split is at the first "=", so
    // "A=b=c" yields name A and value "b=c"; for a repeated name, emplace keeps the first entry.
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

Environment env_with_pythonpath(const std::filesystem::path& root, const std::optional<Environment>& base) {
  Environment env = base && !base->empty() ? *base : current_environment();
  const std::string root_text = std::filesystem::weakly_canonical(std::filesystem::absolute(root)).string();
  const std::string old = env.count("PYTHONPATH") ? env["PYTHONPATH"] : "";
  // An empty old value adds no colon, which would otherwise leave an empty path entry. With root
  // /app and old value /lib the result is /app:/lib.
  env["PYTHONPATH"] = old.empty() ? root_text : root_text + ":" + old;
  return env;
}

}  // namespace brevane::process_manager
