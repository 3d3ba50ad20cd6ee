#include "serve/foundation/events.h"
#include "brevane/text/file_write.h"

#include "brevane/text/digest.h"
#include "brevane/text/json_text.h"
#include "serve/foundation/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace serve::events {
namespace {

// Paths, backends and ids may carry client text; a line stays a readable
// size whatever a client sends (code is already reduced to its digest).
constexpr std::size_t MAX_EVENT_TEXT_BYTES = 256;

std::string bounded_text(std::string_view text) { return brevane::text::utf8_prefix(text, MAX_EVENT_TEXT_BYTES); }

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(bounded_text(*text)) : nlohmann::ordered_json(nullptr);
}

bool is_empty_summary(const nlohmann::ordered_json& summary) {
  return summary.is_null() || (summary.is_object() && summary.empty());
}

// CESU-style encodings of U+D800..U+DFFF become "?", as a strict UTF-8
// encoder with replacement would write them; every other byte is kept.
std::string replace_encoded_surrogates(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(code[i]);
    if (b0 == 0xED && i + 2 < code.size()) {
      const auto b1 = static_cast<unsigned char>(code[i + 1]);
      const auto b2 = static_cast<unsigned char>(code[i + 2]);
      if (b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80) {
        out += '?';
        i += 2;
        continue;
      }
    }
    out += code[i];
  }
  return out;
}

// Writes all of `text` with as few write() calls as the system allows: one,
// short of a full disk or a signal. The number of bytes written.
std::size_t write_whole(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace

// One open log file. Appends are combined: a caller that finds no write
// under way becomes the writer and writes every queued line, its own first,
// in as few write() calls as there are groups; a caller that finds a write
// under way only queues its line, which that writer takes next. Nobody waits
// for anybody's disk write, each write() carries whole lines, and the last
// writer leaves nothing queued, so a stop that waits for its threads loses
// nothing. A write cut short inside a line (a full disk) leaves that line
// open; the next batch ends it first, so the lines after it parse.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile() { ::close(fd_); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void append(std::string_view line) {
    std::unique_lock lock(mutex_);
    queued_.append(line);
    if (writing_) return;
    writing_ = true;
    while (!queued_.empty()) {
      batch_.swap(queued_);
      lock.unlock();
      if (line_open_) batch_.insert(batch_.begin(), '\n');
      const std::size_t written = write_whole(fd_, batch_);
      if (written > 0) line_open_ = batch_[written - 1] != '\n';
      batch_.clear();
      lock.lock();
    }
    writing_ = false;
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::string queued_;
  std::string batch_;  // the group being written; touched only by the writer
  bool line_open_ = false;  // the file ends inside a line; touched only by the writer
  bool writing_ = false;
};

// The open log files of one log folder, by service name.
class EventLog::Files {
 public:
  explicit Files(fs::path dir) : dir_(std::move(dir)) {}

  // The file <dir>/<service>_events.jsonl, or nullptr when it cannot be opened.
  LogFile* file_for(std::string_view service, const fs::path& path) {
    {
      std::shared_lock read(mutex_);
      if (auto it = files_.find(service); it != files_.end()) return it->second.get();
    }
    std::unique_lock write(mutex_);
    if (auto it = files_.find(service); it != files_.end()) return it->second.get();
    if (!folder_made_ && !dir_.empty()) {
      try {
        brevane::text::create_private_directories(dir_);
      } catch (const std::exception&) {
        return nullptr;
      }
    }
    folder_made_ = true;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    return files_.emplace(std::string(service), std::make_unique<LogFile>(fd)).first->second.get();
  }

 private:
  fs::path dir_;
  std::shared_mutex mutex_;
  bool folder_made_ = false;
  std::map<std::string, std::unique_ptr<LogFile>, std::less<>> files_;
};

EventLog::EventLog(fs::path log_dir, bool enabled)
    : log_dir_(std::move(log_dir)), enabled_(enabled), files_(std::make_shared<Files>(log_dir_)) {}

fs::path EventLog::log_path(std::string_view service) const {
  return log_dir_ / (std::string(service) + "_events.jsonl");
}

void EventLog::log_event(std::string_view service, std::string_view endpoint, std::string_view status,
                         double duration_ms, const EventFields& fields) const {
  if (!enabled_) return;
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["ts"] = _utc_now();
  record["service"] = service;
  record["endpoint"] = bounded_text(endpoint);
  record["request_id"] = optional_text(fields.request_id);
  record["session_id"] = optional_text(fields.session_id);
  record["job_id"] = optional_text(fields.job_id);
  record["task_id"] = optional_text(fields.task_id);
  record["status"] = status;
  record["duration_ms"] = _round_duration(duration_ms);
  record["auth_required"] = fields.auth_required;
  record["backend"] = optional_text(fields.backend);
  record["error_code"] = optional_text(fields.error_code);
  record["code_sha256"] = optional_text(fields.code_sha256);
  record["summary"] = is_empty_summary(fields.summary) ? nlohmann::ordered_json::object() : fields.summary;
  if (LogFile* file = files_->file_for(service, log_path(service))) file->append(brevane::text::dumps(record) + '\n');
}

void log_event(std::string_view service, std::string_view endpoint, std::string_view status, double duration_ms,
               const EventFields& fields) {
  const auto& s = config::settings();
  EventLog(s.LOG_DIR, s.EVENT_LOG_ENABLED).log_event(service, endpoint, status, duration_ms, fields);
}

fs::path log_path(std::string_view service) {
  return EventLog(config::settings().LOG_DIR, true).log_path(service);
}

std::optional<std::string> code_hash(std::optional<std::string_view> code) {
  if (!code || code->empty()) return std::nullopt;
  return "sha256:" + brevane::text::sha256_hex(replace_encoded_surrogates(*code));
}

std::string _utc_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros));
  return std::string(text, n) + fraction;
}

std::string _utc_now() { return _utc_text(std::chrono::system_clock::now()); }

double _round_duration(double duration_ms) {
  // Every double of this size is a whole number already, and the fixed
  // form below would need hundreds of digits.
  if (!std::isfinite(duration_ms) || std::fabs(duration_ms) >= 1e16) return duration_ms;
  // to_chars with a precision converts the exact binary value and rounds
  // ties to even; reading the text back gives the nearest double.
  char text[64];
  auto written = std::to_chars(text, text + sizeof text, duration_ms, std::chars_format::fixed, 1);
  double rounded = duration_ms;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

}  // namespace serve::events
