#include "runner_service/worker/job_worker.h"

#include "brevane/process/process_manager.h"
#include "brevane/runtime/portable.h"
#include "brevane/text/json_text.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"
#include "runner_service/worker/job_folder.h"
#include "runner_service/worker/prepared_worker.h"
#include "runner_service/worker/result_line.h"
#include "runner_service/zuraza/zuraza.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>

namespace runner_service::worker {

namespace pm = brevane::process_manager;

namespace {

// After the child ended (or was killed), output still in its pipes is read
// for at most this long; a grandchild that kept a pipe open cannot stall us.
constexpr auto DRAIN_GRACE = std::chrono::milliseconds(1000);
constexpr std::size_t STDERR_MESSAGE_CHARS = 1000;
constexpr std::size_t TRACEBACK_TAIL_CHARS = 2000;
// A prepared worker answers a job with its child's pid at once (the child
// is forked ahead of it, or forked then); a run waits for that at most this
// long and at most half its time left, so that a cold child gets the rest.
constexpr auto FORK_ANSWER_WAIT = std::chrono::milliseconds(500);
// A prepared worker reports its child's exit status at once too; the wait
// for it is bounded by the run's deadline, but never shorter than the floor.
constexpr auto STATUS_WAIT = std::chrono::milliseconds(2000);
constexpr auto STATUS_WAIT_FLOOR = std::chrono::milliseconds(250);
// The result record is small; a child writing more than this is not believed.
constexpr std::size_t RESULT_BYTES = 32u << 20;

using Clock = std::chrono::steady_clock;

// Appends what is readable now; closes the pipe once it reached end of file.
void read_available(pm::UniqueFd& fd, std::string& sink, std::size_t limit, bool keep_tail) {
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) fd.reset();
    return;
  }
  if (n == 0) return fd.reset();
  sink.append(buffer, static_cast<std::size_t>(n));
  if (sink.size() > limit) {
    if (keep_tail) sink.erase(0, sink.size() - limit);
    else sink.resize(limit);
  }
}

std::chrono::milliseconds time_left(Clock::time_point until) {
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
}

int poll_ms(Clock::time_point until) {
  return static_cast<int>(std::min<long long>(time_left(until).count(), 60000));
}

// The pipes of one child and where their text goes.
struct Pipes {
  pm::UniqueFd result, out, err;
  bool open() const { return result || out || err; }
};

// Reads the pipes until they all reached end of file or `until` passes;
// with `exit_fd`, also stops once the child has ended. True when it ended.
bool pump(Pipes& pipes, ChildRun& run, const OutputLimits& limits, Clock::time_point until, int exit_fd) {
  while (pipes.open() || exit_fd >= 0) {
    if (Clock::now() >= until) return false;
    pollfd fds[4] = {{pipes.result.get(), POLLIN, 0}, {pipes.out.get(), POLLIN, 0}, {pipes.err.get(), POLLIN, 0},
                     {exit_fd, POLLIN, 0}};
    if (::poll(fds, 4, poll_ms(until)) < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (fds[0].revents && pipes.result) read_available(pipes.result, run.result_text, RESULT_BYTES, false);
    if (fds[1].revents && pipes.out) read_available(pipes.out, run.stdout_text, limits.stdout_bytes, false);
    if (fds[2].revents && pipes.err) read_available(pipes.err, run.stderr_text, limits.stderr_bytes, true);
    if (exit_fd >= 0 && fds[3].revents) return true;
  }
  return true;
}

// A pipe whose read end (non-blocking) stays here and whose write end goes to the child.
std::pair<pm::UniqueFd, pm::UniqueFd> result_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return {pm::UniqueFd(fds[0]), pm::UniqueFd(fds[1])};
}

ordered_json died_outcome(const ChildRun& run, int returncode, double uptime, const ordered_json& traceback_tail) {
  return {{"ran", false},
          {"worker_crashed", true},
          {"exception_type", "runner_service.WorkerDied"},
          {"message", "worker died: returncode=" + std::to_string(returncode) +
                          "; stderr=" + text_tail(run.stderr_text, STDERR_MESSAGE_CHARS)},
          {"traceback_tail", traceback_tail},
          {"worker_pid", run.pid},
          {"worker_uptime_s", uptime},
          {"worker_returncode", returncode}};
}

ordered_json ended_outcome(const ChildRun& run, double uptime, const ordered_json& traceback_tail) {
  return {{"ran", false},
          {"exception_type", "runner_service.RunEnded"},
          {"message", "run ended: the runner was stopped before the script finished"},
          {"traceback_tail", traceback_tail},
          {"worker_pid", run.pid},
          {"worker_uptime_s", uptime}};
}

ordered_json state_after_run(const StateReader& read_state) {
  if (!read_state) return nullptr;
  try {
    ordered_json state = read_state();
    return state.is_object() ? state : ordered_json();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The runner's own line at the end of a child's standard error.
void add_line(std::string& text, const std::string& line) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line;
}

// The child of one run: forked by a prepared worker (`warm`, with its
// process descriptor) or started cold.
struct StartedChild {
  std::unique_ptr<PreparedWorker> warm;
  pm::UniqueFd warm_exit;
  std::optional<pm::Child> cold;
  std::int64_t pid = 0;
  // Why a prepared worker was passed over, for the run's standard error.
  std::string note;
};

// The run's child from the prepared worker when one is ready and answers
// in time, else cold; `fds` are the write ends of its result, output and
// error pipes.
StartedChild start_child(const WorkerLaunch& launch, WarmWorker* warm_source, const fs::path& job_file,
                         const fs::path& work_dir, const std::vector<int>& fds, Clock::time_point deadline) {
  StartedChild child;
  if (warm_source) child.warm = warm_source->take();
  if (child.warm) {
    const auto wait = std::min(FORK_ANSWER_WAIT, time_left(deadline) / 2);
    if (auto pid = child.warm->begin(job_file, work_dir, fds, wait)) {
      child.pid = *pid;
      child.warm_exit = pm::process_fd(*pid);
      return child;
    }
    if (child.warm->alive()) {
      child.note = "runner: the prepared worker did not answer within " + std::to_string(wait.count()) +
                   " ms; it was replaced and the run started cold";
    }
    // Killed before the cold start: a late fork of this job would run it twice.
    child.warm.reset();
  }
  if (warm_source) warm_source->give_back(nullptr);
  std::vector<std::string> cmd = launch.command;
  cmd.insert(cmd.end(), {"--job-file", job_file.string(), "--result-fd", std::to_string(RESULT_FD), "--parent-pid",
                         std::to_string(::getpid())});
  pm::StartOptions options;
  options.cwd = work_dir;
  options.env = launch.env;
  options.stdin_stream = pm::Stream::null();
  options.stdout_stream = pm::Stream::from_fd(fds[1]);
  options.stderr_stream = pm::Stream::from_fd(fds[2]);
  options.pass_fds = {fds[0]};
  child.cold = pm::popen_hidden(cmd, options, {.new_process_group = true});
  child.pid = child.cold->pid();
  return child;
}

// Once a job is done with (answered, failed or not started), the prepared
// worker forks the next job's child.
struct PrepareNext {
  WarmWorker* warm;
  ~PrepareNext() {
    if (warm) warm->prepare_next();
  }
};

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
  const RecordKind kind = record_kind_of(job);
  const PrepareNext prepare_next{warm_.get()};
  // Read while the child's exit status comes back and its folder goes.
  std::future<ordered_json> state;
  auto read_state_early = [&] {
    if (kind != RecordKind::run || !launch_.read_state) return;
    try {
      state = std::async(std::launch::async, state_after_run, std::cref(launch_.read_state));
    } catch (const std::system_error&) {
      // no thread: read below
    }
  };
  ordered_json outcome =
      outcome_of(run_in_job_folder(job, std::max<std::int64_t>(1, timeout_s), read_state_early), timeout_text, kind);
  if (kind == RecordKind::run) outcome["state_after"] = state.valid() ? state.get() : state_after_run(launch_.read_state);
  return outcome;
}

ChildRun JobWorker::run_job_file_raw(const ordered_json& job, std::int64_t timeout_s) const {
  const PrepareNext prepare_next{warm_.get()};
  return run_in_job_folder(job, timeout_s);
}

ChildRun JobWorker::run_in_job_folder(const ordered_json& job, std::int64_t timeout_s,
                                      const std::function<void()>& child_ended) const {
  std::optional<confinement::ConfinementPlan> plan;
  if (launch_.confinement) plan = confinement::plan_for_run(*launch_.confinement, timeout_s, *run_users_);
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (plan && plan->uid && plan->gid) owner = std::pair(*plan->uid, *plan->gid);
  std::optional<JobFolder> folder;
  try {
    folder.emplace(jobs_dir_of(launch_.cwd), owner);
    ordered_json full = job;
    if (plan) {
      plan->write_dir = folder->path().string();
      full["confinement"] = plan->to_json();
    }
    folder->write_job(full);
  } catch (const std::system_error& e) {
    throw JobNotStarted(e.what());
  }
  return run_child(folder->job_file(), folder->path(), std::chrono::seconds(timeout_s), [&] {
    if (child_ended) child_ended();
    folder->remove();
  });
}

JobWorker::JobWorker(WorkerLaunch launch, OutputLimits limits) : launch_(std::move(launch)), limits_(limits) {
  if (launch_.prepared) warm_ = std::make_shared<WarmWorker>(launch_);
}

std::unique_ptr<FolderWatch> JobWorker::size_watch(const fs::path& work_dir, std::function<void()> kill_run) const {
  const auto& plan = launch_.confinement;
  if (!plan || plan->disk != confinement::DiskBound::watch) return nullptr;
  const FolderUsage limits{static_cast<std::uintmax_t>(plan->disk_mb) << 20, confinement::MAX_JOB_ENTRIES};
  return std::make_unique<FolderWatch>(work_dir, limits, std::move(kill_run));
}

ChildRun JobWorker::run_child(const fs::path& job_file, const fs::path& work_dir,
                              std::chrono::milliseconds deadline_after,
                              const std::function<void()>& child_ended) const {
  auto [result_read, result_write] = result_pipe();
  auto [out_read, out_write] = result_pipe();
  auto [err_read, err_write] = result_pipe();
  const auto started = Clock::now();
  const auto deadline = started + deadline_after;
  StartedChild child = start_child(launch_, warm_.get(), job_file, work_dir,
                                   {result_write.get(), out_write.get(), err_write.get()}, deadline);
  for (pm::UniqueFd* end : {&result_write, &out_write, &err_write}) end->reset();
  Pipes pipes{std::move(result_read), std::move(out_read), std::move(err_read)};

  ChildRun run;
  run.pid = child.pid;
  // A warm child that ended before its descriptor was opened has none: its pipes tell.
  const int exit_fd = child.cold ? child.cold->exit_fd() : child.warm_exit.get();
  auto end_child = [&] {
    if (child.cold) child.cold->kill_group();
    else pm::kill_by_process_fd(child.warm_exit);
  };
  bool end_seen = false;
  {
    // Leaves the running set before the child is reaped below.
    const RunningChildren::Entry entry = running_->add(end_child);
    const auto watch = size_watch(work_dir, end_child);
    if (pump(pipes, run, limits_, deadline, exit_fd)) {
      end_seen = exit_fd >= 0;
    } else {
      run.timed_out = true;
      end_child();
    }
    pump(pipes, run, limits_, Clock::now() + DRAIN_GRACE, -1);
    run.ended = entry.ended();
    if (watch && watch->tripped()) add_line(run.stderr_text, DISK_LIMIT_TEXT);
  }
  if (!child.note.empty()) add_line(run.stderr_text, child.note);
  if (end_seen && child_ended) child_ended();
  if (child.cold) {
    run.returncode = child.cold->wait();
  } else {
    run.returncode = child.warm->finish(std::clamp(time_left(deadline), STATUS_WAIT_FLOOR, STATUS_WAIT));
    // One that does not report in time is killed and replaced.
    if (!run.returncode) child.warm.reset();
    warm_->give_back(std::move(child.warm));
  }
  run.uptime_s = std::chrono::duration<double>(Clock::now() - started).count();
  run.stdout_text = brevane::text::sanitize_utf8(run.stdout_text);
  run.stderr_text = brevane::text::sanitize_utf8(run.stderr_text);
  return run;
}

int JobWorker::end_running_jobs() const { return running_->end_all(); }

ordered_json outcome_of(const ChildRun& run, const std::string& timeout_text, RecordKind kind) {
  const double uptime = brevane::text::round_to(run.uptime_s, 3);
  const ordered_json traceback_tail =
      run.stderr_text.empty() ? ordered_json() : ordered_json(text_tail(run.stderr_text, TRACEBACK_TAIL_CHARS));
  const ChannelReading reading = read_result_channel(run.result_text);
  const bool has_record = reading.kind == ChannelReading::Kind::record;
  if (run.ended && !has_record) return ended_outcome(run, uptime, traceback_tail);
  // The CPU limit lies just past the time limit: its signal is a time-out too.
  const bool cpu_limit = run.returncode == -SIGXCPU && !has_record;
  if (run.timed_out || cpu_limit) {
    return {{"ran", false},          {"timeout", true},
            {"message", "timeout after " + timeout_text + "s"},
            {"worker_pid", run.pid}, {"worker_uptime_s", uptime},
            {"traceback_tail", traceback_tail}};
  }
  const int returncode = run.returncode.value_or(-1);
  std::string fault = reading.fault;
  if (has_record) {
    if (auto schema = record_fault(reading.record, kind)) {
      fault = *schema;
    } else {
      ordered_json record = reading.record;
      record["worker_pid"] = run.pid;
      record["worker_uptime_s"] = uptime;
      record["worker_returncode"] = returncode;
      return record;
    }
  }
  if (reading.kind == ChannelReading::Kind::empty) return died_outcome(run, returncode, uptime, traceback_tail);
  // What the script may write on the channel itself is an error of its run, never a crash.
  return {{"ran", false},
          {"exception_type", "runner_service.InvalidWorkerResult"},
          {"message", "worker produced an invalid result: " + fault},
          {"traceback_tail", traceback_tail},
          {"worker_pid", run.pid},
          {"worker_uptime_s", uptime},
          {"worker_returncode", returncode}};
}

}  // namespace runner_service::worker
