/*
 * Keeps one helper process alive across compiles and talks to it over its standard input and
 * output. compile takes the busy_ lock, has ensure_started provide a helper and lets exchange send
 * the request and read the framed answer. nullopt means the helper gave no usable answer and the
 * caller has to compile another way, while running out of time during the exchange throws
 * TimeoutExpired. child_, compiles_ and failed_starts_ carry the helper's state from call to call,
 * so they are used under the lock.
 */
#include "serve/compiler/compile_helper.h"

#include "brevane/process/process_manager.h"
#include "brevane/text/number.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace serve::compiler_check {

namespace {

namespace pm = brevane::process_manager;
using Clock = std::chrono::steady_clock;

// An answer's first line is "<status> <byte count>"; anything longer is not one.
constexpr std::size_t MAX_HEAD_BYTES = 64;
// No compile prints more; a larger count is a garbled answer.
constexpr std::int64_t MAX_OUTPUT_BYTES = 64 << 20;

// `more` asks for another round and doesn't promise new bytes: an interrupted call or an elapsed
// poll slice gives it too.
enum class Fill { more, end, timed_out };

// One poll and read from the helper's output into `buffer`.
Fill fill(int fd, Clock::time_point deadline, std::string& buffer) {
  // The cast drops fractions, so less than one millisecond left counts as timed out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return Fill::timed_out;
  pollfd ready{fd, POLLIN, 0};
  // The cap keeps the wait within int. With 150 seconds left, a silent helper is polled for 60, 60
  // and 30 seconds, so a poll that returns 0 need not mean the deadline has passed.
  const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000)));
  if (polled < 0) return errno == EINTR ? Fill::more : Fill::end;
  if (polled == 0) return Clock::now() >= deadline ? Fill::timed_out : Fill::more;
  char chunk[16384];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got < 0) return errno == EINTR || errno == EAGAIN ? Fill::more : Fill::end;
  if (got == 0) return Fill::end;
  buffer.append(chunk, static_cast<std::size_t>(got));
  return Fill::more;
}

// Writes all of `bytes`; false when the helper stopped reading. SIGPIPE is
// blocked for this thread meanwhile, so a dead helper gives EPIPE.
bool write_all(int fd, std::string_view bytes) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      ok = false;
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE raised by the write is still pending here. It has to be taken off before the old
  // mask returns, or it would be delivered then and by default end this process.
  if (sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{};
    sigtimedwait(&pipe_signal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// The resident memory of process `pid` (/proc/<pid>/statm); 0 when unknown.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t total_pages = 0;
  std::size_t resident_pages = 0;
  // The first field is read just to reach the second, the resident page count; 5000 pages of 4096
  // bytes give 20480000.
  if (!(statm >> total_pages >> resident_pages)) return 0;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A count line, then one line for each argument: {"-c", "a.cpp"} becomes "2\n-c\na.cpp\n". An
// argument with a line break would shift the framing, so compile turns those away beforehand.
std::string request_text(const std::vector<std::string>& arguments) {
  std::string text = std::to_string(arguments.size()) + "\n";
  for (const std::string& argument : arguments) text += argument + "\n";
  return text;
}

}  // namespace

CompileHelper::CompileHelper(CompileHelperSetup setup) : setup_(std::move(setup)) {}

std::optional<CompilerRun> CompileHelper::compile(const std::vector<std::string>& arguments,
                                                  const std::string& reference_token,
                                                  std::chrono::milliseconds timeout) {
  const bool framable = std::none_of(arguments.begin(), arguments.end(), [](const std::string& a) {
    return a.find_first_of("\r\n") != std::string::npos;
  });
  // No time at all: answered by the caller's fallback, without killing a helper that is fine.
  if (!framable || timeout <= std::chrono::milliseconds(0)) return std::nullopt;
  std::unique_lock lock(busy_, std::defer_lock);
  // A helper busy with a long compile leaves this one to a compiler process.
  if (!lock.try_lock_for(std::min(timeout, setup_.wait))) return std::nullopt;
  // Counted from here, so time spent waiting for the lock doesn't shorten the compile's own limit.
  const auto deadline = Clock::now() + timeout;
  // A helper that answered before may have ended since; a fresh one gets the
  // request once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ensure_started(reference_token)) return std::nullopt;
    // Noted before the exchange: a helper with no answer yet is at fault itself and gets no retry.
    // After stop() the second round starts a new helper, which is fresh, so one retry is the
    // limit.
    const bool fresh = compiles_ == 0;
    auto run = exchange(arguments, deadline, timeout);
    if (run) {
      // A good answer clears the count, so HELPER_START_FAILURES applies to failures in a row.
      failed_starts_ = 0;
      // Retires the helper after enough compiles or too much memory; the answer is already in
      // `run`, and the next compile starts a new one.
      if (++compiles_ >= COMPILES_PER_HELPER || resident_bytes(child_->pid()) > setup_.max_resident_bytes) stop();
      return run;
    }
    stop();
    if (fresh) {
      ++failed_starts_;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Waits for the lock, so it can block while a compile is under way.
bool CompileHelper::running() {
  std::lock_guard lock(busy_);
  return child_ && !child_->poll();
}

bool CompileHelper::ensure_started(const std::string& reference_token) {
  // The token isn't sent to the helper. A changed token ends the old process, so that no compile
  // is answered by a helper started under another one.
  if (child_ && (child_->poll() || reference_token != reference_token_)) stop();
  if (child_) return true;
  // At the limit no further process is started, and compile gives nullopt at once.
  if (failed_starts_ >= HELPER_START_FAILURES || setup_.command.empty()) return false;
  pm::StartOptions options;
  options.stdin_stream = pm::Stream::pipe();
  options.stdout_stream = pm::Stream::pipe();
  // Nothing here reads standard error, so a pipe for it could fill up and stall the helper.
  options.stderr_stream = pm::Stream::null();
  try {
    // The group of its own lets stop() end the helper along with processes it started there.
    child_ = pm::popen_hidden(setup_.command, options, {.new_process_group = true});
  } catch (const std::system_error&) {
    ++failed_starts_;
    return false;
  }
  reference_token_ = reference_token;
  compiles_ = 0;
  return true;
}

std::optional<CompilerRun> CompileHelper::exchange(const std::vector<std::string>& arguments,
                                                   Clock::time_point deadline, std::chrono::milliseconds timeout) {
  if (!write_all(child_->stdin_pipe().get(), request_text(arguments))) return std::nullopt;
  const int out = child_->stdout_pipe().get();
  std::string buffer;
  auto read_until = [&](auto&& complete) {
    while (!complete()) {
      const Fill state = fill(out, deadline, buffer);
      if (state == Fill::end) return false;
      if (state == Fill::timed_out) {
        // Stopped before throwing, because a late answer left in the pipe would be taken for the
        // reply to the next request.
        stop();
        throw pm::TimeoutExpired(setup_.command, timeout, buffer, "");
      }
    }
    return true;
  };
  // The size limit ends the wait when a garbled answer contains no line break.
  const auto head_read = [&] { return buffer.find('\n') != std::string::npos || buffer.size() > MAX_HEAD_BYTES; };
  if (!read_until(head_read)) return std::nullopt;
  const std::size_t eol = buffer.find('\n');
  // One read can bring far more than the head, so a line break found beyond the limit is refused
  // as well.
  if (eol == std::string::npos || eol > MAX_HEAD_BYTES) return std::nullopt;
  const std::string head = buffer.substr(0, eol);
  const std::size_t space = head.find(' ');
  const auto status = brevane::text::parse_int(head.substr(0, space));
  const auto length = space == std::string::npos ? std::nullopt : brevane::text::parse_int(head.substr(space + 1));
  if (!status || !length || *length < 0 || *length > MAX_OUTPUT_BYTES) return std::nullopt;
  // For "0 12\n" and 12 bytes of output, eol is 4 and total is 4 + 1 + 12 = 17.
  const std::size_t total = eol + 1 + static_cast<std::size_t>(*length);
  // Surplus bytes are refused too, since request and answer would no longer match up; compile
  // stops the helper on nullopt.
  if (!read_until([&] { return buffer.size() >= total; }) || buffer.size() != total) return std::nullopt;
  return CompilerRun{static_cast<int>(*status), buffer.substr(eol + 1)};
}

// Does nothing without a child, so it may be called again. Clearing child_ makes ensure_started
// launch a new helper.
void CompileHelper::stop() {
  if (!child_) return;
  child_->kill_group();
  child_.reset();
}

}  // namespace serve::compiler_check
