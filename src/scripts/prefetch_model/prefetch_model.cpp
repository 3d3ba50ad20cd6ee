/*
 * Starts a model server as a child process, polls its health URL until it answers, exits or runs
 * out of time, then reports and stops it. The server's output flows through a pipe to a detached
 * reader thread, whose filter splits it into lines, stores them in KeptLines and echoes a
 * selection. The calling thread meanwhile runs the health wait and reads the stored lines for a
 * failure report. Both threads hold the same ReaderState through a shared pointer, so it stays
 * valid whichever ends first.
 */
#include "scripts/prefetch_model/prefetch_model.h"

#include "brevane/net/client/http_client.h"
#include "brevane/process/child.h"
#include "brevane/runtime/arg_parser.h"
#include "brevane/runtime/exit_request.h"
#include "brevane/text/ascii.h"
#include "brevane/text/number.h"
#include "serve/model_server/llama_server.h"
#include "serve/model_server/settings.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace scripts::prefetch_model {
namespace {

using brevane::process_manager::Child;

constexpr double ATTEMPT_PAUSE_S = 2.0;
constexpr double STATUS_EVERY_S = 15.0;
constexpr double HEALTH_REQUEST_TIMEOUT_S = 10.0;
constexpr auto STOP_GRACE = std::chrono::seconds(15);
constexpr std::size_t FAILURE_TAIL = 20;

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string whole(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", seconds);
  return buffer;
}

std::string stripped(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

bool contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

void say(const std::string& line, FILE* stream) {
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

// The server's output pipe and the reader's view of it, shared with the
// detached reader thread, which may outlive the run.
struct ReaderState {
  // Filled by start_server before the reader thread exists, so the reader can use it without
  // taking the mutex.
  brevane::process_manager::UniqueFd read_end;
  KeptLines kept;
  bool verbose = true;
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;  // the reader met the end of the output

  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    ended.notify_all();
  }
  // Waits until the reader has taken in everything the server wrote.
  void wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate covers a reader that finished before this call as well as spurious wake-ups.
    // Reaching the limit is not an error: the report then uses the lines stored so far.
    ended.wait_for(lock, limit, [this] { return finished; });
  }
};

// How long a report waits for the last output of a server that has exited
// (its own children may still hold the pipe open).
constexpr auto OUTPUT_DRAIN_LIMIT = std::chrono::seconds(2);

void _stream_output(std::shared_ptr<ReaderState> state) {
  OutputFilter filter(state->kept, state->verbose);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(state->read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // every writer closed: the server has exited
    const std::string echo = filter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), monotonic_now());
    if (!echo.empty()) {
      std::fputs(echo.c_str(), stdout);
      std::fflush(stdout);
    }
  }
}

Child start_server(const std::vector<std::string>& cmd, const std::shared_ptr<ReaderState>& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  state->read_end = brevane::process_manager::UniqueFd(fds[0]);
  // The parent's write end closes when this function returns. Were it kept open, read would never
  // meet the end of the output, even after the server had gone.
  brevane::process_manager::UniqueFd write_end(fds[1]);
  brevane::process_manager::StartOptions options;
  options.creationflags = brevane::process_manager::CREATE_NO_WINDOW;
  options.stdout_stream = brevane::process_manager::Stream::from_fd(write_end.get());
  options.stderr_stream = brevane::process_manager::Stream::from_fd(write_end.get());
  return Child::spawn(cmd, options, false);
}

void stop_server(Child& server) {
  // A server that has already exited gets no signal. A running one gets SIGTERM and STOP_GRACE to
  // shut down before it is killed.
  if (server.poll()) return;
  ::kill(server.pid(), SIGTERM);
  if (!server.wait_for(STOP_GRACE)) server.kill();
}

void report(const std::string& role, const std::pair<bool, std::string>& outcome, const KeptLines& kept) {
  if (outcome.first) {
    say("prefetch " + role + ": model ready (" + outcome.second + ")", stdout);
    return;
  }
  say("prefetch " + role + ": FAILED (" + outcome.second + ")", stderr);
  if (kept.size() == 0) return;
  std::string tail;
  // The newline goes before every line but the first, since say adds the final one.
  for (const auto& line : kept.last(FAILURE_TAIL)) tail += (tail.empty() ? "" : "\n") + line;
  say("--- server output (last 20 lines) ---", stderr);
  say(tail, stderr);
}

double default_timeout() {
  const char* value = std::getenv("ZURAZA_PREFETCH_TIMEOUT");
  const std::string text = value != nullptr ? value : "600";
  auto parsed = brevane::text::parse_float(text);
  // Text that is not a number ends the program with status 1 instead of falling back to 600.
  if (!parsed) throw brevane::runtime::ExitRequest(1, "could not convert string to float: '" + text + "'");
  return *parsed;
}

}  // namespace

void KeptLines::append(std::string line) {
  // The reader thread appends while the health-waiting thread may be building a report, so every
  // access to lines_ takes this lock.
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > capacity_) lines_.pop_front();
}

std::vector<std::string> KeptLines::last(std::size_t n) const {
  std::lock_guard lock(mutex_);
  // With 40 lines stored and n = 20 the first 20 are skipped; with 12 stored nothing is skipped
  // and all 12 are returned.
  const std::size_t skip = lines_.size() > n ? lines_.size() - n : 0;
  return {lines_.begin() + static_cast<std::ptrdiff_t>(skip), lines_.end()};
}

std::size_t KeptLines::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::string OutputFilter::feed(std::string_view chunk, double now) {
  std::string echo;
  for (char c : chunk) {
    // A carriage return ends a line too, so a progress bar that redraws itself in place yields one
    // line per redraw. The pair "\r\n" produces an extra empty line, which is dropped below. Text
    // without a line end stays in buffer_ for the next chunk, so a line may span several reads.
    if (c != '\r' && c != '\n') {
      buffer_ += c;
      continue;
    }
    std::string line = stripped(buffer_);
    buffer_.clear();
    if (!line.empty()) echo += on_line(line, now);
  }
  return echo;
}

std::string OutputFilter::on_line(const std::string& line, double now) {
  // Storing comes before the repeat check, so held-back repeats still take up room in KeptLines.
  kept_.append(line);
  const bool progress = contains(line, "%") || contains(line, "MiB") || contains(line, "MB") || contains(line, "/s");
  // A held-back line leaves last_time_ alone, so a steady repeat still shows about once a second:
  // "50%" let through at 10.0 is held at 10.4 and passes at 11.2. Any different line let through
  // in between also resets the comparison, and the next "50%" passes at once.
  if (progress && any_let_through_ && line == last_progress_ && now - last_time_ < 1.0) return {};
  last_progress_ = progress ? line : std::string();
  last_time_ = now;
  any_let_through_ = true;
  if (!verbose_) return {};
  std::string lower = line;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The words are sought in the lowercased copy, so "Model" and "Hugging" match as well.
  const bool echoed = contains(lower, "download") || contains(lower, "hugging") || contains(lower, "model") ||
                      contains(line, "%") || contains(line, "/s");
  return echoed ? "  llama.cpp: " + line + "\n" : std::string();
}

std::string _role_url(const std::string& role) {
  const auto& settings = serve::model_server::llm_settings();
  // Every role other than "embed" gets the chat URL, the same split prefetch uses to choose its
  // variable.
  return role == "embed" ? settings.EMBED_URL : settings.CHAT_URL;
}

// Trailing slashes go first, so that the joined path does not contain a double slash.
std::string _health_url(std::string url) { return brevane::text::ascii_rstrip(url, "/") + "/health"; }

std::pair<bool, std::string> _wait_health(const std::string& url, double timeout, Child& server, bool verbose) {
  const std::string health = _health_url(url);
  const double deadline = monotonic_now() + timeout;
  std::string last_error;
  // Starting at the current time makes the first status line appear at once; later ones follow at
  // least STATUS_EVERY_S apart.
  double next_status = monotonic_now();
  brevane::net::HttpClient http({.timeout_s = HEALTH_REQUEST_TIMEOUT_S, .user_agent = "zuraza-prefetch"});
  // The deadline is tested between attempts, so a request or pause already under way can carry the
  // wait somewhat past the timeout.
  while (monotonic_now() < deadline) {
    // Checked ahead of the request so that an exited server ends the wait now instead of using up
    // the whole timeout.
    if (auto code = server.poll()) {
      return {false, "server exited early code=" + std::to_string(*code) + " (" + last_error + ")"};
    }
    const double now = monotonic_now();
    if (verbose && now >= next_status) {
      // The clock was read again after the loop test and may have passed the deadline; the clamp
      // keeps the shown seconds from going negative.
      const double remaining = std::max(0.0, deadline - now);
      say("  Hugging Face/model status: waiting for " + health + " (" +
              std::to_string(static_cast<long long>(remaining)) + "s remaining)",
          stdout);
      next_status = now + STATUS_EVERY_S;
    }
    try {
      const auto response = http.get(health);
      // Any other status counts as not ready yet. It is remembered, like a connection error, so
      // that the final message can say what the last attempt met.
      if (response.status >= 200 && response.status <= 299) return {true, "ok"};
      last_error = "HTTP " + std::to_string(response.status);
    } catch (const std::exception& error) {
      last_error = error.what();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(ATTEMPT_PAUSE_S));
  }
  return {false, "timeout after " + whole(timeout) + "s (" + last_error + ")"};
}

int prefetch(const std::string& role, const std::optional<std::string>& hf, double timeout, bool verbose) {
  const char* variable = role == "embed" ? "ZURAZA_EMBED_HF" : "ZURAZA_LLM_HF";
  const bool given = hf && !hf->empty();
  // Set before build_cmd and before the reader thread starts, because changing the environment is
  // not safe while another thread reads it. The 1 replaces an existing value, and the change lasts
  // for the rest of the process.
  if (given) ::setenv(variable, hf->c_str(), 1);
  const auto cmd = serve::model_server::build_cmd(role);
  const std::string url = _role_url(role);
  if (verbose) {
    std::string words;
    for (const auto& word : cmd) words += (words.empty() ? "" : " ") + word;
    say("prefetch " + role + ": " + (given ? *hf : std::string(variable)), stdout);
    say("  cmd: " + words, stdout);
    say("  waiting up to " + whole(timeout) + "s for " + url + "/health (downloading GGUF)...", stdout);
  }
  auto state = std::make_shared<ReaderState>();
  state->verbose = verbose;
  Child server = start_server(cmd, state);
  // Detached, not joined: a child of the server may keep the pipe open after the server exits, and
  // a join would then block. The lambda holds its own shared pointer, and finish runs after a
  // reader failure too, so wait_finished is not left to its limit.
  std::thread([state] {
    try {
      _stream_output(state);
    } catch (...) {  // a reader failure ends only the reader
    }
    state->finish();
  }).detach();
  try {
    const auto outcome = _wait_health(url, timeout, server, verbose);
    // A server that exited has written all it will: report its whole tail.
    if (!outcome.first && server.poll()) state->wait_finished(OUTPUT_DRAIN_LIMIT);
    // Reporting precedes the stop so that shutdown messages do not crowd the cause of a failure
    // out of the last lines.
    if (verbose) report(role, outcome, state->kept);
    stop_server(server);
    return outcome.first ? 0 : 3;
  } catch (...) {
    // An exception from the wait or the report must not leave the server running, so it is stopped
    // before the error travels on.
    stop_server(server);
    throw;
  }
}

int main(const std::vector<std::string>& argv) {
  // Read before the arguments, so a malformed ZURAZA_PREFETCH_TIMEOUT ends the program even when
  // --timeout is given.
  const double fallback = default_timeout();
  brevane::runtime::ArgParser parser("scripts.prefetch_model");
  parser.add_positional("role", {"embed", "chat"});
  parser.add_option("--hf", std::nullopt, {}, "model repo[:quant] (overrides ZURAZA_EMBED_HF / ZURAZA_LLM_HF)");
  parser.add_option("--timeout", std::nullopt, {}, "seconds to wait for the model to download and load (default 600)");
  const auto args = parser.parse(argv);
  double timeout = fallback;
  if (auto text = args.value("timeout")) {
    auto parsed = brevane::text::parse_float(*text);
    if (!parsed) parser.error("argument --timeout: invalid float value: '" + *text + "'");
    timeout = *parsed;
  }
  return prefetch(*args.value("role"), args.value("hf"), timeout, true);
}

}  // namespace scripts::prefetch_model
