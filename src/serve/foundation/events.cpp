#include "serve/foundation/events.h"
#include "brevane/text/file_write.h"

#include "brevane/text/digest.h"
#include "brevane/text/json_text.h"
#include "serve/foundation/config.h"
#include "serve/foundation/path_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace serve::events {
namespace {

// Paths, backends and ids may carry client text; a line stays a readable
// size whatever a client sends (code is already reduced to its digest).
constexpr std::size_t MAX_EVENT_TEXT_BYTES = 256;

std::string bounded_text(std::string_view text) { return brevane::text::utf8_prefix(text, MAX_EVENT_TEXT_BYTES); }

// Appends the JSON text of an optional client text: a quoted prefix, or null.
void append_optional_text(std::string& line, const std::optional<std::string>& text) {
  if (text) {
    brevane::text::append_quoted(line, bounded_text(*text));
  } else {
    line += "null";
  }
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

// The identity of a file: what the path must still name for the open
// descriptor to be the log.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of what `path` names (relative to `dir`, or `fd` itself with
// AT_EMPTY_PATH). Asks for nothing but the inode: a query of the times would
// make each following append stamp a fine-grained time, dirtying the inode.
std::optional<FileId> file_id(int dir, const char* path, int flags) {
  struct statx info {};
  if (::statx(dir, path, flags, STATX_INO, &info) != 0) return std::nullopt;
  return FileId{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
}

// Opens `path` for appending, making its folder first (new folders 0700);
// -1 when either fails.
int open_for_append(const fs::path& path, FileId& id) {
  if (path.has_parent_path()) {
    try {
      brevane::text::create_private_directories(path.parent_path());
    } catch (const std::exception&) {
      return -1;
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) id = file_id(fd, "", AT_EMPTY_PATH).value_or(FileId{});
  return fd;
}

// One open log file. Appends are combined: a caller that finds no write
// under way becomes the writer and writes every queued line, its own first,
// in as few write() calls as there are groups; a caller that finds a write
// under way only queues its line, which that writer takes next. Nobody waits
// for anybody's disk write, each write() carries whole lines, and the last
// writer leaves nothing queued, so a stop that waits for its threads loses
// nothing.
//
// Before each group the writer checks that the path still names the open
// file (a stat only when something changed on the way to it); after the file
// was moved or deleted (log rotation) it opens the path anew, so the group
// lands where readers look. A write cut short inside a
// line (a full disk) is truncated back to its last whole line; when even
// that fails, the next group ends the cut line first, so the lines after it
// parse.
class LogFile {
 public:
  LogFile(fs::path path, int fd, FileId id) : path_(std::move(path)), watch_(path_), fd_(fd), id_(id) {}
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
      follow_path();
      write_batch();
      batch_.clear();
      lock.lock();
    }
    writing_ = false;
  }

 private:
  // Reopens the path when it no longer names the open file; keeps the old
  // file when the path cannot be opened.
  void follow_path() {
    if (!watch_.may_have_changed()) return;
    watch_.arm();
    if (file_id(AT_FDCWD, path_.c_str(), 0) == id_) return;
    FileId id;
    const int fd = open_for_append(path_, id);
    if (fd < 0) return;
    ::close(fd_);
    fd_ = fd;
    id_ = id;
    line_open_ = false;
  }

  void write_batch() {
    if (line_open_) batch_.insert(batch_.begin(), '\n');
    const std::size_t written = write_whole(fd_, batch_);
    if (written == 0) return;  // the file is as it was
    if (written == batch_.size()) {
      line_open_ = false;
      return;
    }
    // Only whole lines stay: the bytes after the last line end written go.
    const std::size_t last_end = batch_.rfind('\n', written - 1);
    const std::size_t cut = written - (last_end == std::string::npos ? 0 : last_end + 1);
    struct stat info {};
    const bool truncated = cut == 0 || (::fstat(fd_, &info) == 0 && static_cast<std::size_t>(info.st_size) >= cut &&
                                        ::ftruncate(fd_, info.st_size - static_cast<off_t>(cut)) == 0);
    line_open_ = !truncated;
  }

  fs::path path_;
  PathWatch watch_;  // touched only by the writer
  int fd_;       // touched only by the writer
  FileId id_;    // touched only by the writer
  std::mutex mutex_;
  std::string queued_;
  std::string batch_;  // the group being written; touched only by the writer
  bool line_open_ = false;  // the file ends inside a line; touched only by the writer
  bool writing_ = false;
};

// The open log files of one log folder, by service name.
class EventLog::Files {
 public:
  // The open file of `service`, opened at `path_of(service)` the first time;
  // nullptr when it cannot be opened.
  template <typename PathOf>
  LogFile* file_for(std::string_view service, const PathOf& path_of) {
    {
      std::shared_lock read(mutex_);
      if (auto it = files_.find(service); it != files_.end()) return it->second.get();
    }
    std::unique_lock write(mutex_);
    if (auto it = files_.find(service); it != files_.end()) return it->second.get();
    const fs::path path = path_of(service);
    FileId id;
    const int fd = open_for_append(path, id);
    if (fd < 0) return nullptr;
    return files_.emplace(std::string(service), std::make_unique<LogFile>(path, fd, id)).first->second.get();
  }

 private:
  std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<LogFile>, std::less<>> files_;
};

EventLog::EventLog(fs::path log_dir, bool enabled)
    : log_dir_(std::move(log_dir)), enabled_(enabled), files_(std::make_shared<Files>()) {}

fs::path EventLog::log_path(std::string_view service) const {
  return log_dir_ / (std::string(service) + "_events.jsonl");
}

namespace {

// Starts a "key": value member of a record line, after the first.
std::string& member(std::string& line, std::string_view key) { return line.append(", \"").append(key).append("\": "); }

// The record's line as dumps() writes it, its keys in their fixed order.
std::string event_line(std::string_view service, std::string_view endpoint, std::string_view status,
                       double duration_ms, const EventFields& fields) {
  std::string line;
  line.reserve(512);
  line += "{\"ts\": ";
  brevane::text::append_quoted(line, _utc_now());
  brevane::text::append_quoted(member(line, "service"), service);
  brevane::text::append_quoted(member(line, "endpoint"), bounded_text(endpoint));
  append_optional_text(member(line, "request_id"), fields.request_id);
  append_optional_text(member(line, "session_id"), fields.session_id);
  append_optional_text(member(line, "job_id"), fields.job_id);
  append_optional_text(member(line, "task_id"), fields.task_id);
  brevane::text::append_quoted(member(line, "status"), status);
  member(line, "duration_ms") += brevane::text::format_float(_round_duration(duration_ms));
  member(line, "auth_required") += fields.auth_required ? "true" : "false";
  append_optional_text(member(line, "backend"), fields.backend);
  append_optional_text(member(line, "error_code"), fields.error_code);
  append_optional_text(member(line, "code_sha256"), fields.code_sha256);
  member(line, "summary") += is_empty_summary(fields.summary) ? "{}" : brevane::text::dumps(fields.summary);
  return line.append("}\n");
}

}  // namespace

void EventLog::log_event(std::string_view service, std::string_view endpoint, std::string_view status,
                         double duration_ms, const EventFields& fields) const {
  if (!enabled_) return;
  const std::string line = event_line(service, endpoint, status, duration_ms, fields);
  auto path_of = [this](std::string_view name) { return log_path(name); };
  if (LogFile* file = files_->file_for(service, path_of)) file->append(line);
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

namespace {

// Writes `value` as `width` decimal digits, zero-padded, before `at`; the
// start of what it wrote.
char* put_digits(char* at, long long value, int width) {
  for (int i = 0; i < width; ++i, value /= 10) *--at = static_cast<char>('0' + value % 10);
  return at;
}

}  // namespace

std::string _utc_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros_since_epoch = floor<microseconds>(when.time_since_epoch());
  const auto day = floor<days>(micros_since_epoch);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss time{micros_since_epoch - day};
  // "-MM-DDTHH:MM:SS.ffffffZ" after the year, filled from the end.
  char rest[] = "-MM-DDTHH:MM:SS.ffffffZ";
  put_digits(rest + 3, static_cast<unsigned>(date.month()), 2);
  put_digits(rest + 6, static_cast<unsigned>(date.day()), 2);
  put_digits(rest + 9, time.hours().count(), 2);
  put_digits(rest + 12, time.minutes().count(), 2);
  put_digits(rest + 15, time.seconds().count(), 2);
  put_digits(rest + 22, time.subseconds().count(), 6);
  char year[16];
  const auto year_end = std::to_chars(year, year + sizeof year, static_cast<int>(date.year())).ptr;
  std::string text(year, year_end);
  return text.append(rest, sizeof rest - 1);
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
