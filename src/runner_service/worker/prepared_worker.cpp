/*
 * Starts a worker process with a private control channel, trades JSON messages with it to run
 * jobs, and keeps one such process in stock. take() moves the worker out of the slot, its new
 * owner calls begin() and then finish() on it, and give_back() returns it to the slot or asks for
 * a replacement. The slot and the two flags are shared by the callers and the refill thread under
 * one mutex. Starting a process happens outside that mutex, so a caller in need of a worker is not
 * held up by a start in progress.
 */
#include "runner_service/worker/prepared_worker.h"

#include "brevane/process/process_manager.h"
#include "runner_service/worker/control_channel.h"

#include <unistd.h>

namespace runner_service::worker {

namespace pm = brevane::process_manager;

std::unique_ptr<PreparedWorker> PreparedWorker::start(const WorkerLaunch& launch) {
  auto [mine, theirs] = control_pair();
  std::vector<std::string> cmd = launch.command;
  cmd.insert(cmd.end(), {"--serve-fd", std::to_string(RESULT_FD), "--parent-pid", std::to_string(::getpid())});
  pm::StartOptions options;
  options.cwd = launch.cwd;
  options.env = launch.env;
  options.stdin_stream = pm::Stream::null();
  options.stdout_stream = pm::Stream::null();
  options.stderr_stream = pm::Stream::null();
  // pass_fds holds only the descriptor's number, so `theirs` has to stay alive until
  // popen_hidden() has returned.
  options.pass_fds = {theirs.get()};
  pm::Child process = pm::popen_hidden(cmd, options, {.new_process_group = true});
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<PreparedWorker>(new PreparedWorker(std::move(process), std::move(mine)));
}

std::optional<pid_t> PreparedWorker::begin(const fs::path& job_file, const fs::path& work_dir,
                                           const std::vector<int>& fds, std::chrono::milliseconds limit) {
  if (!send_message(control_.get(), {{"job_file", job_file.string()}, {"work_dir", work_dir.string()}}, fds)) {
    return std::nullopt;
  }
  auto answer = receive_message(control_.get(), limit);
  // The next message on the channel is taken as the answer, whatever it is. The {ready} message
  // must therefore have been read before; take() ensures this by handing out only workers whose
  // ready() returned true.
  if (!answer || !answer->record.contains("pid")) return std::nullopt;
  return answer->record["pid"].get<pid_t>();
}

std::optional<int> PreparedWorker::finish(std::chrono::milliseconds limit) {
  // Call this once after each successful begin(). A status message carries the pid too, so one
  // left unread would pass for the next job's pid in a later begin(); that is why a worker whose
  // finish() gave nothing must be dropped and not given back.
  auto answer = receive_message(control_.get(), limit);
  if (!answer || !answer->record.contains("status")) return std::nullopt;
  return answer->record["status"].get<int>();
}

// No answer is awaited and a failed send is not reported.
void PreparedWorker::prepare_next() { send_message(control_.get(), {{"prepare", true}}); }

bool PreparedWorker::alive() { return !process_.poll().has_value(); }

bool PreparedWorker::ready() {
  // The message is taken off the channel when it is read, so the flag has to remember it. Reading
  // on after that could also swallow an answer meant for begin() or finish().
  if (!ready_) {
    auto said = receive_message(control_.get(), std::chrono::milliseconds(0));
    ready_ = said && said->record.contains("ready");
  }
  return ready_;
}

bool PreparedWorker::preparation_overdue() const {
  // Looks only at the flag that ready() last set and reads nothing itself, so ready() has to be
  // called first, as take() does.
  return !ready_ && std::chrono::steady_clock::now() - started_ > PREPARATION_LIMIT;
}

// The thread starts inside this initialiser and uses the mutex, the condition and the flags at
// once. It works because refiller_ is the last member declared; a member moved below it would not
// be initialised yet. refill_ starts out true, so the first wait passes straight through.
WarmWorker::WarmWorker(WorkerLaunch launch) : launch_(std::move(launch)), refiller_([this] { refill_loop(); }) {}

WarmWorker::~WarmWorker() {
  {
    // Setting the flag under the mutex keeps it from falling between the refill thread's check and
    // its sleep, where the notification would be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_all();
  // The members may go only once the thread has ended; a start already in progress is waited for.
  refiller_.join();
}

void WarmWorker::refill_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wanted_.wait(lock, [&] { return stopping_ || refill_; });
    if (stopping_) {
      ready_.reset();
      return;
    }
    // Cleared before the start, so that a request made while the process is starting stays set and
    // causes another round.
    refill_ = false;
    if (ready_ && ready_->alive()) continue;
    // Unlocked for the start, so that take() can answer "none" meanwhile and give_back() can fill
    // the slot.
    lock.unlock();
    std::unique_ptr<PreparedWorker> fresh;
    try {
      fresh = PreparedWorker::start(launch_);
    } catch (const std::exception&) {
      // the next take() finds none and starts cold
    }
    lock.lock();
    // give_back() may have filled the slot during the start; the worker there is kept and the
    // fresh one is destroyed. After a failed start `fresh` is null, and no new attempt follows
    // until somebody asks for one.
    if (!ready_) ready_ = std::move(fresh);
  }
}

std::unique_ptr<PreparedWorker> WarmWorker::take() {
  std::lock_guard lock(mutex_);
  std::unique_ptr<PreparedWorker> worker = std::move(ready_);
  if (worker && !worker->alive()) worker.reset();
  if (worker && !worker->ready()) {
    // A worker asked for 5 s after its start and not yet ready goes back into the slot, and no
    // refill is requested. The same worker asked for after 61 s is destroyed below and replaced.
    if (!worker->preparation_overdue()) {
      ready_ = std::move(worker);
      return nullptr;
    }
    worker.reset();
  }
  // Handing out a good worker requests no refill, since it is expected back. A caller that drops
  // it instead has to call give_back(nullptr), or the slot stays empty until the next take().
  if (!worker) {
    refill_ = true;
    wanted_.notify_all();
  }
  return worker;
}

void WarmWorker::prepare_next() {
  std::lock_guard lock(mutex_);
  if (ready_) ready_->prepare_next();
}

void WarmWorker::give_back(std::unique_ptr<PreparedWorker> worker) {
  std::lock_guard lock(mutex_);
  // The refill thread may have stocked another worker in the meantime; the one given back is then
  // destroyed with the parameter.
  if (worker && worker->alive() && !ready_) {
    ready_ = std::move(worker);
    return;
  }
  // Also withdraws an earlier request when the slot is already filled, so that no surplus process
  // is started.
  refill_ = !ready_;
  wanted_.notify_all();
}

}  // namespace runner_service::worker
