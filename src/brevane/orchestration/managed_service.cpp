/*
 * Starts, identifies and ends background services through the files they leave in the application
 * folder. A start writes the pid and the process's start time, and later calls compare both with
 * the live process before they treat it as the service. Stopping kills the process tree, waits for
 * it to vanish and only then clears the files and discovery entries, so a failed stop can be tried
 * again. Services without a pid file are found through their discovery entries instead, and the
 * simulator through its own pid file and command line.
 */
#include "brevane/orchestration/managed_service.h"

#include "brevane/discovery/discovery.h"
#include "brevane/discovery/service_process.h"
#include "brevane/process/liveness.h"
#include "brevane/process/process_manager.h"
#include "brevane/runtime/portable.h"
#include "brevane/text/file_write.h"
#include "brevane/text/files.h"
#include "brevane/text/lines.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace brevane::orchestration {
namespace {

namespace pm = brevane::process_manager;

// A child still running after this long counts as started; one that ended
// sooner (bad arguments, port taken) is reported as a failed start.
constexpr auto START_GRACE = std::chrono::milliseconds(300);
// How long a stop waits for a killed process to disappear.
constexpr auto STOP_WAIT = std::chrono::seconds(3);

fs::path start_file(const fs::path& app_dir, const std::string& name) {
  return run_dir(app_dir) / (name + ".pid.start");
}

// A file that cannot be read and text that is not a number both give nullopt, so callers treat a
// damaged file like a missing one. Stripping lets a trailing newline pass.
std::optional<std::int64_t> read_number(const fs::path& path) {
  const auto text = brevane::text::read_text_file_if_readable(path);
  if (!text) return std::nullopt;
  return brevane::text::parse_int(brevane::text::strip(*text));
}

// The recorded pid when it is non-zero and fits a pid.
std::optional<pid_t> recorded_pid(const fs::path& app_dir, const std::string& name) {
  const auto pid = read_number(pid_file(app_dir, name));
  if (!pid || *pid == 0 || *pid < INT32_MIN || *pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Live, and the same process that was started: its start time matches.
bool is_our_process(const fs::path& app_dir, const std::string& name, pid_t pid) {
  if (!pm::process_alive(pid)) return false;
  const auto recorded = read_number(start_file(app_dir, name));
  const auto actual = pm::process_start_time(pid);
  // If either start time is unavailable the answer is no: a process that cannot be proven to be
  // ours must not be killed or adopted.
  return recorded && actual && static_cast<std::uint64_t>(*recorded) == *actual;
}

// The discovery entries a service process wrote under its names; entries of
// any other process (a live context service beside a failed start) stay.
void remove_discovery_entries(const fs::path& app_dir, const std::string& name, pid_t pid) {
  const std::vector<std::string> names = discovery_names(name);
  if (!names.empty()) brevane::discovery::remove_owned_by(app_dir, names, pid);
}

// Removal errors are ignored, so clearing files that are already gone is harmless. Without a pid
// the discovery entries stay, since nothing tells whose they are.
void clear_traces(const fs::path& app_dir, const std::string& name, std::optional<pid_t> pid) {
  std::error_code ignored;
  fs::remove(pid_file(app_dir, name), ignored);
  fs::remove(start_file(app_dir, name), ignored);
  if (pid) remove_discovery_entries(app_dir, name, *pid);
}

pm::UniqueFd open_log(const fs::path& path) {
  // O_APPEND keeps the output of earlier starts and puts each write at the current end of the
  // file. O_CLOEXEC keeps this descriptor itself from staying open in programs started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open service logs: " + std::string(std::strerror(errno)));
  return pm::UniqueFd(fd);
}

bool wait_until_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
  // Liveness is tested before the deadline, so a process that disappears during the last sleep
  // still counts as gone.
  while (pm::process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::vector<std::string> discovery_names(const std::string& name) {
  if (name == "combined") return {"combined", "context", "runner"};
  if (name == "hosted") return {"context"};
  if (name == "runner") return {"runner"};
  return {};
}

fs::path log_dir(const fs::path& app_dir) {
  fs::path dir = app_dir / ".tmp" / "logs";
  text::create_private_directories(dir);
  return dir;
}

fs::path pid_file(const fs::path& app_dir, const std::string& name) { return run_dir(app_dir) / (name + ".pid"); }

std::optional<pid_t> running_pid(const fs::path& app_dir, const std::string& name) {
  const auto pid = recorded_pid(app_dir, name);
  if (!pid || !is_our_process(app_dir, name, *pid)) return std::nullopt;
  return pid;
}

bool is_running(const fs::path& app_dir, const std::string& name) { return running_pid(app_dir, name).has_value(); }

std::string first_error_line(const StartOutcome& started) {
  const std::string written = brevane::text::read_text_file_if_readable(started.err_log).value_or("");
  // The log holds earlier starts too, so only the text past the offset belongs to this one: with
  // an offset of 500 and 620 bytes in the log, the last 120 are searched. An offset at or past the
  // end leaves nothing, which gives "no error output".
  const std::string fresh = started.err_log_offset < written.size() ? written.substr(started.err_log_offset) : "";
  std::optional<std::string> first;
  for (const auto& raw : brevane::text::split_universal_lines(fresh)) {
    const std::string line = brevane::text::strip(raw);
    if (line.empty()) continue;
    const std::string lower = brevane::text::lower(line);
    // The match is on lower-case substrings, so "Failed" and "RuntimeError" both count. After
    // "loading" and then "Error: bad port", the second line replaces the first as the answer.
    if (lower.find("error") != std::string::npos || lower.find("fail") != std::string::npos) {
      first = line;
      break;
    }
    if (!first) first = line;
  }
  return (first ? *first : "no error output") + " (log: " + started.err_log.string() + ")";
}

std::optional<std::string> ended_start(const StartOutcome& started) {
  if (!started.pid || started.already_running) return std::nullopt;
  // A start marked as failed has ended whatever its pid shows now, because the number may already
  // belong to another process.
  if (started.ok && pm::process_alive(*started.pid)) return std::nullopt;
  return first_error_line(started);
}

std::optional<std::string> ended_start(const std::vector<StartOutcome>& started) {
  for (const auto& outcome : started) {
    if (auto reason = ended_start(outcome)) return reason;
  }
  return std::nullopt;
}

std::vector<std::string> service_command(const fs::path& app_dir, const std::vector<std::string>& args) {
  if (auto command = brevane::portable::command_for_module(app_dir, args)) return *command;
  // Without a command from the portable runtime, the executable of the current process is run
  // again with the same arguments. read_symlink throws when the link cannot be read.
  std::vector<std::string> command{fs::read_symlink("/proc/self/exe").string()};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

StartOutcome already_running(const std::string& name, pid_t pid) {
  return {.already_running = true, .message = name + ": already running pid=" + std::to_string(pid)};
}

StartOutcome start_service(const fs::path& app_dir, const std::string& name, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra_env) {
  // Starting a second copy would overwrite the pid file and leave the first process without a
  // record, so a running service ends the call here.
  if (const auto pid = running_pid(app_dir, name)) return already_running(name, *pid);
  const fs::path out_log = log_dir(app_dir) / (name + ".out.log");
  const fs::path err_log = log_dir(app_dir) / (name + ".err.log");
  pm::UniqueFd out = open_log(out_log);
  pm::UniqueFd err = open_log(err_log);
  // Must be taken before the child starts: the end of the log at this moment is where the child's
  // own output begins, and first_error_line reads from there.
  const auto err_offset = static_cast<std::uintmax_t>(::lseek(err.get(), 0, SEEK_END));
  pm::StartOptions options;
  options.cwd = app_dir;
  options.stdin_stream = pm::Stream::null();
  options.stdout_stream = pm::Stream::from_fd(out.get());
  options.stderr_stream = pm::Stream::from_fd(err.get());
  if (!extra_env.empty()) {
    // The extra variables are laid over a copy of the current environment, so a name present in
    // both takes the value from extra_env.
    options.env = pm::current_environment();
    for (const auto& [variable, value] : extra_env) (*options.env)[variable] = value;
  }
  // With a process group of its own, the child does not receive signals meant for the caller's
  // group, such as Ctrl-C in a terminal.
  pm::Child child = pm::popen_hidden(service_command(app_dir, args), options, {.new_process_group = true});
  const pid_t pid = child.pid();
  // Read before the child is waited for: until then the kernel cannot give its pid to another
  // process, so the time belongs to this child.
  const auto started_at = pm::process_start_time(pid);
  brevane::text::replace_file_atomically(pid_file(app_dir, name), std::to_string(pid));
  brevane::text::replace_file_atomically(start_file(app_dir, name), started_at ? std::to_string(*started_at) : "");
  StartOutcome outcome{.pid = pid, .err_log = err_log, .err_log_offset = err_offset, .name = name};
  // A status comes back only when the child ended within the grace. The files are then cleared so
  // that no dead pid stays recorded, while the outcome keeps the pid and log offset that the error
  // text and ended_start rely on.
  if (const auto status = child.wait_for(START_GRACE)) {
    clear_traces(app_dir, name, pid);
    outcome.ok = false;
    outcome.message = name + ": exited at once with status " + std::to_string(*status) + ": " + first_error_line(outcome);
    return outcome;
  }
  child.detach();
  outcome.message = name + ": started pid=" + std::to_string(pid) + " out=" + out_log.string() + " err=" + err_log.string();
  return outcome;
}

StopOutcome stop_service(const fs::path& app_dir, const std::string& name) {
  const auto pid = recorded_pid(app_dir, name);
  if (!pid) {
    clear_traces(app_dir, name, std::nullopt);
    return {.message = name + ": not running"};
  }
  // The process now holding this pid is someone else's and is not killed. The number still serves
  // to withdraw the entries that the old service published under it.
  if (!is_our_process(app_dir, name, *pid)) {
    clear_traces(app_dir, name, pid);
    return {.message = name + ": not running (stale pid " + std::to_string(*pid) + " removed)"};
  }
  pm::kill_process_tree(*pid);
  // The files are kept on this path, so the next stop can still find the process and try again.
  if (!wait_until_gone(*pid)) {
    return {.ok = false, .message = name + ": still running pid=" + std::to_string(*pid) + " after the kill", .killed = pid};
  }
  // A start that raced with this stop has recorded its own process: leave its files.
  if (recorded_pid(app_dir, name) == pid) clear_traces(app_dir, name, pid);
  return {.message = name + ": stopped pid=" + std::to_string(*pid), .killed = pid};
}

std::vector<StopOutcome> stop_published_services(const fs::path& app_dir, const std::vector<pid_t>& handled) {
  std::vector<StopOutcome> stopped;
  std::vector<pid_t> seen = handled;
  const brevane::discovery::ordered_json published = brevane::discovery::folder_services(app_dir);
  for (const auto& [name, entry] : published.items()) {
    // folder_services lists only entries whose pid is valid.
    const pid_t pid = *brevane::discovery::entry_pid(entry.value("pid", brevane::discovery::ordered_json()));
    // One process can publish several entries: if "combined", "context" and "runner" all carry pid
    // 4242, the first one leads to the kill and the other two are skipped here.
    if (std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
    seen.push_back(pid);
    // A combined service publishes its halves too, each with mode "combined".
    const std::string kind = entry.value("mode", brevane::discovery::ordered_json()) == "combined" ? "combined" : name;
    pm::kill_process_tree(pid);
    if (!wait_until_gone(pid)) {
      stopped.push_back({.ok = false, .message = kind + ": still running pid=" + std::to_string(pid) + " after the kill", .killed = pid});
      continue;
    }
    // The names of "combined" cover all three kinds of entry, so everything this pid published
    // goes at once, whichever entry led to it.
    brevane::discovery::remove_owned_by(app_dir, discovery_names("combined"), pid);
    stopped.push_back({.message = kind + ": stopped pid=" + std::to_string(pid), .killed = pid});
  }
  return stopped;
}

StopOutcome stop_simulator(const fs::path& app_dir) {
  const fs::path state_dir = app_dir / ".tmp" / "zuraza-simulator";
  const auto pid = read_number(state_dir / "sim.pid");
  // Zero and negative numbers address process groups in kill(2), so they are refused before
  // anything is signalled.
  if (!pid || *pid <= 0 || *pid > INT32_MAX || !pm::process_alive(static_cast<pid_t>(*pid))) {
    return {.message = "simulator: not running"};
  }
  // A reused pid names some other program: only a simulator of this folder is ended.
  const std::string command =
      brevane::text::read_text_file_if_readable("/proc/" + std::to_string(*pid) + "/cmdline").value_or("");
  // The program name and this folder's state directory must both appear in the command line. If
  // the process vanished after the liveness check, its command line reads as empty and it counts
  // as not running.
  if (command.find("zuraza-simulator") == std::string::npos || command.find(state_dir.string()) == std::string::npos) {
    return {.message = "simulator: not running"};
  }
  pm::kill_process_tree(static_cast<pid_t>(*pid));
  if (!wait_until_gone(static_cast<pid_t>(*pid))) {
    return {.ok = false, .message = "simulator: still running pid=" + std::to_string(*pid) + " after the kill"};
  }
  return {.message = "simulator: stopped pid=" + std::to_string(*pid)};
}

}  // namespace brevane::orchestration
