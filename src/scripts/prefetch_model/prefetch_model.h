// The model prefetcher (component scripts.prefetch_model): starts llama-server
// for one role so that it downloads and loads its model, waits for its health
// endpoint, reports, and stops it again.
//
//   brevane-runtime scripts.prefetch_model embed --hf owner/repo:Q5_K_M --timeout 900
//   prefetch("embed", std::nullopt, 600.0, true)   // 0 ready, 3 failed
//
// Exit statuses: 0 ready (or --help), 3 server exited or time-out, 2 bad
// command line, 1 launcher refusal or a ZURAZA_PREFETCH_TIMEOUT that is not
// a number. Two threads per run: the health wait and the output reader.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brevane::process_manager {
class Child;
}

namespace scripts::prefetch_model {

// The most recent non-empty server output lines, oldest dropped first.
class KeptLines {
 public:
  explicit KeptLines(std::size_t capacity = 40) : capacity_(capacity) {}
  void append(std::string line);
  std::vector<std::string> last(std::size_t n) const;
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Splits server output into lines, keeps each, and decides which ones are
// echoed ("  llama.cpp: <line>"): identical progress lines within a second
// of the previous line let through are held back.
class OutputFilter {
 public:
  OutputFilter(KeptLines& kept, bool verbose) : kept_(kept), verbose_(verbose) {}
  // Feeds output; `now` is seconds on a monotonic clock. Returns the echo text.
  std::string feed(std::string_view chunk, double now);

 private:
  std::string on_line(const std::string& line, double now);
  KeptLines& kept_;
  bool verbose_;
  std::string buffer_;
  std::string last_progress_;
  double last_time_ = 0.0;
  bool any_let_through_ = false;
};

std::string _role_url(const std::string& role);
std::string _health_url(std::string url);

// (ready, message): "ok", "server exited early code=N (...)" or "timeout after Ns (...)".
std::pair<bool, std::string> _wait_health(const std::string& url, double timeout,
                                          brevane::process_manager::Child& server, bool verbose);

int prefetch(const std::string& role, const std::optional<std::string>& hf = std::nullopt, double timeout = 600.0,
             bool verbose = true);

int main(const std::vector<std::string>& argv);

}  // namespace scripts::prefetch_model
