// The services' event log: one JSON line per handled request, appended to
// <log_dir>/<service>_events.jsonl. Submitted code is recorded only as its
// digest (code_hash); the endpoint and the other texts of a record are
// written as a bounded prefix, as they may carry client text. The summary is
// the service's own and written whole.
//
//   serve::events::log_event("hosted", "/v1/verify", "ok", 12.3,
//                            {.request_id = rid, .code_sha256 = code_hash(code)});
//
// Appends never fail the caller: a file-system error loses the record
// silently. An EventLog (and its copies) keeps each service's file open, in
// append mode, making the log folder when it opens it; when the path no
// longer names the open file (moved or deleted, as log rotation does) the
// next append opens the path anew. Lines reach the file whole, each within
// one write() (concurrent appends are combined into one), so threads and
// processes never tear or interleave lines; a write cut short by a full disk
// is truncated back to its last whole line. A line is on file
// when log_event returns, unless another thread was writing: that thread
// writes it before it returns, so nothing is lost once the logging threads
// have finished. Never waits for another thread's disk write. Safe from any
// thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace serve::events {

namespace fs = std::filesystem;

// The optional parts of a record; absent texts are written as null.
struct EventFields {
  std::optional<std::string> request_id = {};
  std::optional<std::string> session_id = {};
  std::optional<std::string> job_id = {};
  std::optional<std::string> task_id = {};
  bool auth_required = false;
  std::optional<std::string> backend = {};
  std::optional<std::string> error_code = {};
  std::optional<std::string> code_sha256 = {};
  nlohmann::ordered_json summary = nullptr;  // null or empty: written as {}
};

// An event log over one folder and switch; the free functions below use the
// process settings (LOG_DIR, EVENT_LOG_ENABLED).
class EventLog {
 public:
  EventLog(fs::path log_dir, bool enabled);

  // Appends one record; does nothing at all when the log is switched off.
  // A summary that JSON cannot represent is the caller's error and throws.
  void log_event(std::string_view service, std::string_view endpoint, std::string_view status, double duration_ms,
                 const EventFields& fields = {}) const;

  // <log_dir>/<service>_events.jsonl; touches no file.
  fs::path log_path(std::string_view service) const;

 private:
  class Files;

  fs::path log_dir_;
  bool enabled_;
  std::shared_ptr<Files> files_;
};

void log_event(std::string_view service, std::string_view endpoint, std::string_view status, double duration_ms,
               const EventFields& fields = {});
fs::path log_path(std::string_view service);

// "sha256:" and 64 lower-case hex digits of the code's UTF-8 bytes, or
// nothing for absent or empty code. Encoded lone surrogates (which UTF-8
// cannot carry) are hashed as "?".
std::optional<std::string> code_hash(std::optional<std::string_view> code);

// The current UTC time as "%Y-%m-%dT%H:%M:%S.%fZ" (six digits of microseconds).
std::string _utc_now();
std::string _utc_text(std::chrono::system_clock::time_point when);

// Rounds to one decimal, judged on the exact binary value, ties to even:
// 12.345 -> 12.3, 2.35 -> 2.4, 2.25 -> 2.2.
double _round_duration(double duration_ms);

}  // namespace serve::events
