#include "runner_service/worker/job_worker.h"

#include "brevane/process/process_manager.h"
#include "brevane/runtime/portable.h"
#include "brevane/text/json_text.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"
#include "runner_service/worker/result_line.h"
#include "runner_service/zuraza/zuraza.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

namespace runner_service::worker {

namespace pm = brevane::process_manager;

namespace {

// The wait's step: the outcome arrives at most this long after the child ends.
constexpr int POLL_STEP_MS = 50;
// After the child ended (or was killed), output still in its pipes is read
// for at most this long; a grandchild that kept a pipe open cannot stall us.
constexpr auto DRAIN_GRACE = std::chrono::milliseconds(1000);
constexpr std::size_t STDERR_MESSAGE_CHARS = 1000;
constexpr std::size_t TRACEBACK_TAIL_CHARS = 2000;

// A new job file "<tmp>/zuraza_job_XXXXXX.json", deleted when the object ends.
class JobFile {
 public:
  explicit JobFile(const ordered_json& job) {
    std::string pattern = (fs::temp_directory_path() / "zuraza_job_XXXXXX.json").string();
    const int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the job file");
    path_ = pattern;
    const std::string text = brevane::text::dumps(job);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) throw std::system_error(errno, std::generic_category(), "cannot write the job file");
  }
  ~JobFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  JobFile(const JobFile&) = delete;
  JobFile& operator=(const JobFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Appends what is readable now; false once the pipe reached end of file.
bool read_available(pm::UniqueFd& fd, std::string& sink, std::size_t limit, bool keep_tail) {
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) {
    fd.reset();
    return false;
  }
  sink.append(buffer, static_cast<std::size_t>(n));
  if (sink.size() > limit) {
    if (keep_tail) sink.erase(0, sink.size() - limit);
    else sink.resize(limit);
  }
  return true;
}

// Reads both pipes until each reaches end of file, `until` passes, or `stop()` says so.
template <class Stop>
void pump(pm::Child& child, ChildRun& run, const OutputLimits& limits, std::chrono::steady_clock::time_point until,
          Stop stop) {
  while (child.stdout_pipe() || child.stderr_pipe()) {
    if (stop() || std::chrono::steady_clock::now() >= until) return;
    pollfd fds[2] = {{child.stdout_pipe().get(), POLLIN, 0}, {child.stderr_pipe().get(), POLLIN, 0}};
    if (::poll(fds, 2, POLL_STEP_MS) < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (fds[0].revents && child.stdout_pipe()) read_available(child.stdout_pipe(), run.stdout_text, limits.stdout_bytes, false);
    if (fds[1].revents && child.stderr_pipe()) read_available(child.stderr_pipe(), run.stderr_text, limits.stderr_bytes, true);
  }
}

}  // namespace

std::string text_tail(const std::string& text, std::size_t count) {
  const std::size_t length = brevane::text::code_point_length(text);
  return length <= count ? text : brevane::text::slice(text, length - count);
}

pm::Environment worker_environment(pm::Environment base) {
  for (const char* name : SECRET_VARIABLES) base.erase(name);
  return base;
}

WorkerLaunch WorkerLaunch::from_process() {
  WorkerLaunch launch;
  const auto app_dir = brevane::portable::app_dir_from_env_or_exe();
  const fs::path root = app_dir.value_or(brevane::portable::executable_dir().parent_path());
  if (auto command = app_dir ? brevane::portable::command_for_module(*app_dir, {"-m", WORKER_MODULE}) : std::nullopt) {
    launch.command = *command;
  } else {
    launch.command = {fs::read_symlink("/proc/self/exe").string(), WORKER_MODULE};
  }
  launch.cwd = root;
  launch.env = worker_environment(pm::env_with_pythonpath(root));
  return launch;
}

ordered_json JobWorker::run_job(const std::string& code, const std::vector<std::string>& setup, std::int64_t timeout_s,
                                const std::string& /*return_mode*/) const {
  return run_job_file({{"code", code}, {"setup", setup}, {"prog_id", zuraza::PROG_ID}}, timeout_s, std::to_string(timeout_s));
}

ordered_json JobWorker::run_job_file(const ordered_json& job, std::int64_t timeout_s,
                                     const std::string& timeout_text) const {
  return outcome_of(run_job_file_raw(job, std::max<std::int64_t>(1, timeout_s)), timeout_text);
}

ChildRun JobWorker::run_job_file_raw(const ordered_json& job, std::int64_t timeout_s) const {
  JobFile file(job);
  return run_child(file.path(), std::chrono::seconds(timeout_s));
}

ChildRun JobWorker::run_child(const fs::path& job_file, std::chrono::milliseconds deadline_after) const {
  std::vector<std::string> cmd = launch_.command;
  cmd.insert(cmd.end(), {"--job-file", job_file.string()});
  pm::StartOptions options;
  options.cwd = launch_.cwd;
  options.env = launch_.env;
  options.stdin_stream = pm::Stream::null();
  options.stdout_stream = pm::Stream::pipe();
  options.stderr_stream = pm::Stream::pipe();
  const auto started = std::chrono::steady_clock::now();
  pm::Child child = pm::popen_hidden(cmd, options, {.new_process_group = true});
  for (pm::UniqueFd* fd : {&child.stdout_pipe(), &child.stderr_pipe()}) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);

  ChildRun run;
  run.pid = child.pid();
  const auto deadline = started + deadline_after;
  pump(child, run, limits_, deadline, [&] { return child.poll().has_value(); });
  while (!child.poll() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_STEP_MS));
  }
  if (!child.poll()) {
    run.timed_out = true;
    child.kill_group();
  }
  pump(child, run, limits_, std::chrono::steady_clock::now() + DRAIN_GRACE, [] { return false; });
  run.returncode = child.wait();
  run.uptime_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.stdout_text = brevane::text::sanitize_utf8(run.stdout_text);
  run.stderr_text = brevane::text::sanitize_utf8(run.stderr_text);
  return run;
}

ordered_json outcome_of(const ChildRun& run, const std::string& timeout_text) {
  const double uptime = brevane::text::round_to(run.uptime_s, 3);
  const ordered_json traceback_tail =
      run.stderr_text.empty() ? ordered_json() : ordered_json(text_tail(run.stderr_text, TRACEBACK_TAIL_CHARS));
  if (run.timed_out) {
    return {{"ran", false},          {"timeout", true},
            {"message", "timeout after " + timeout_text + "s"},
            {"worker_pid", run.pid}, {"worker_uptime_s", uptime},
            {"traceback_tail", traceback_tail}};
  }
  const int returncode = run.returncode.value_or(-1);
  const auto line = find_result_line(run.stdout_text);
  if (line) {
    if (auto record = decode_result_record(*line)) {
      (*record)["worker_pid"] = run.pid;
      (*record)["worker_uptime_s"] = uptime;
      (*record)["worker_returncode"] = returncode;
      return *record;
    }
  }
  const bool invalid = line.has_value();
  return {{"ran", false},
          {"worker_crashed", true},
          {"exception_type", invalid ? "runner_service.InvalidWorkerResult" : "runner_service.WorkerDied"},
          {"message", invalid ? std::string("worker produced invalid result JSON: non-object or invalid JSON")
                              : "worker died: returncode=" + std::to_string(returncode) +
                                    "; stderr=" + text_tail(run.stderr_text, STDERR_MESSAGE_CHARS)},
          {"traceback_tail", traceback_tail},
          {"worker_pid", run.pid},
          {"worker_uptime_s", uptime},
          {"worker_returncode", returncode}};
}

}  // namespace runner_service::worker
