/*
 * Turns passing runner events into rows appended to the validation file. promote_runs reads both
 * logs and that file, links each passing event to a hosted event and gathers candidates without
 * holding a lock. append_new then locks the file, reads it again and drops candidates that another
 * process has added meanwhile. Both rounds judge by KnownRuns, which blocks a run when either its
 * capability id or its run key is present. The run key is built from the run alone, so it still
 * matches when a different hosted event changes the id.
 */
#include "scripts/promote_runs/promote_runs.h"

#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"
#include "serve/foundation/json_lines.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace scripts::promote_runs {

namespace {

using brevane::text::truthy;

// The run endpoint, served alone and mounted in the combined server.
const std::set<std::string> RUN_ENDPOINTS = {"/v1/run", "/run/v1/run"};
constexpr std::size_t CODE_PART_LENGTH = 16;
constexpr std::string_view LIVE_PASS_PREFIX = "live_pass:";

// A missing key or a non-object yields a shared null, so calls can be nested: the status inside an
// absent "summary" is simply null. The result otherwise refers into `object`, which must outlive
// it.
const Json& field(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A value as Python's str() shows it: "None" for null, "True"/"False".
std::string plain_text(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return brevane::text::dumps(value);
}

std::string remove_all(std::string text, std::string_view part) {
  // `part` must not be empty: an empty one would be found at the same place for ever.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

std::string code_part(const Json& code) {
  if (!truthy(code)) return "no-code";
  // The prefix goes before the cut, or it would use up 7 of the 16 characters:
  // "sha256:0123456789abcdef01" gives "0123456789abcdef".
  return brevane::text::slice(remove_all(plain_text(code), "sha256:"), 0, CODE_PART_LENGTH);
}

// The run's own id: its job, else its request, else the time it was logged
// (runs without ids must not collapse into one).
std::string job_part(const Json& job_id, const Json& request_id, const Json& ts) {
  if (truthy(job_id)) return plain_text(job_id);
  if (truthy(request_id)) return plain_text(request_id);
  if (truthy(ts)) return "at-" + plain_text(ts);
  return "no-job";
}

// Code "sha256:abc" with job 7 gives "abc:7"; without job and request, a time stamp of 12.5 gives
// "abc:at-12.5". Stored rows are matched by this text, so a change of format would let runs
// already promoted be promoted again.
std::string run_key(const Json& code, const Json& job_id, const Json& request_id, const Json& ts) {
  return code_part(code) + ":" + job_part(job_id, request_id, ts);
}

std::string run_key_of_event(const Json& run) {
  return run_key(field(run, "code_sha256"), field(run, "job_id"), field(run, "request_id"), field(run, "ts"));
}

std::vector<Json> read_jsonl(const fs::path& path) {
  std::vector<Json> rows;
  // A missing file counts as empty, so the first promotion works before any validation file
  // exists.
  if (path.empty() || !brevane::text::path_exists(path)) return rows;
  const std::string text = serve::kb::read_utf8_file(path);
  serve::kb::for_each_json_line(text, path, {.not_json = serve::kb::BadLine::skip, .not_object = serve::kb::NonObjectRow::skip},
                                [&](Json&& row, std::size_t) { rows.push_back(std::move(row)); });
  return rows;
}

// What the validation file already holds: every capability id, and the run
// keys of promoted rows.
struct KnownRuns {
  std::set<std::string> ids;
  std::set<std::string> run_keys;

  void add(const std::string& id, const std::string& key) {
    ids.insert(id);
    run_keys.insert(key);
  }
  bool contains(const std::string& id, const std::string& key) const {
    // Either match is enough, since the id of one run can differ between promotions while its key
    // stays the same.
    return ids.contains(id) || run_keys.contains(key);
  }
};

KnownRuns known_runs(const std::vector<Json>& rows) {
  KnownRuns known;
  for (const Json& row : rows) {
    const Json& id = field(row, "capability_id");
    if (!truthy(id)) continue;
    const std::string text = plain_text(id);
    known.ids.insert(text);
    // Rows with other prefixes were not promoted from runs, so they block by id alone. For
    // promoted rows the key is rebuilt from the stored columns, with "timestamp" in place of "ts"
    // because validation_row saves the event's time under that name.
    if (text.starts_with(LIVE_PASS_PREFIX)) {
      known.run_keys.insert(run_key(field(row, "code_sha256"), field(row, "job_id"), field(row, "request_id"),
                                    field(row, "timestamp")));
    }
  }
  return known;
}

struct Candidate {
  std::string id;
  std::string key;
  std::string line;
};

[[noreturn]] void fail_on(const fs::path& path, int error) {
  throw std::system_error(error, std::generic_category(), path.string());
}

// The validation file opened for appending under an exclusive lock, which
// closing it (when the scope ends) drops.
class LockedAppend {
 public:
  explicit LockedAppend(const fs::path& path) : path_(path) {
    // O_APPEND places every write at the current end of the file, and O_CREAT makes the file on
    // first use, so there is always something to lock.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) fail_on(path_, errno);
    // Waits until other holders release the lock; a signal that interrupts the wait just starts it
    // again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno. The descriptor is closed by hand here, as the
      // destructor does not run when the constructor throws.
      const int error = errno;
      ::close(fd_);
      fail_on(path_, error);
    }
  }
  ~LockedAppend() { ::close(fd_); }
  LockedAppend(const LockedAppend&) = delete;
  LockedAppend& operator=(const LockedAppend&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      // write may accept fewer bytes than asked, so the loop goes on with the remainder.
      const ssize_t done = ::write(fd_, bytes.data(), bytes.size());
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) fail_on(path_, errno);
      bytes.remove_prefix(static_cast<std::size_t>(done));
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Appends the candidates that the file does not hold yet, judged again under
// the lock; returns how many were written.
std::int64_t append_new(const fs::path& path, const std::vector<Candidate>& candidates) {
  // A bare file name has an empty parent path and needs no directory.
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  LockedAppend file(path);
  // Must follow the lock: if the file were read first, another process could append the same run
  // between the read and the lock.
  KnownRuns known = known_runs(read_jsonl(path));
  std::string text;
  std::int64_t written = 0;
  for (const Candidate& candidate : candidates) {
    if (known.contains(candidate.id, candidate.key)) continue;
    known.add(candidate.id, candidate.key);
    text += candidate.line + "\n";
    ++written;
  }
  file.write(text);
  return written;
}

fs::path chosen(const std::optional<fs::path>& given, const fs::path& fallback) {
  return given && !given->empty() ? *given : fallback;
}

}  // namespace

Json PromotionSummary::to_json() const {
  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // output.
  Json out;
  out["promoted"] = promoted;
  out["skipped_existing"] = skipped_existing;
  out["runner_passes"] = runner_passes;
  out["runner_log"] = runner_log.string();
  out["hosted_log"] = hosted_log.string();
  out["validation_file"] = validation_file.string();
  return out;
}

bool is_runner_pass(const Json& event) {
  const Json& endpoint = field(event, "endpoint");
  return endpoint.is_string() && RUN_ENDPOINTS.contains(endpoint.get<std::string>()) &&
         is_text(field(event, "status"), "ok") && is_text(field(field(event, "summary"), "status"), "pass");
}

const Json* match_hosted(const Json& run, const std::vector<Json>& hosted) {
  const Json& rid = field(run, "request_id");
  const Json& sess = field(run, "session_id");
  const Json& code = field(run, "code_sha256");
  auto newest = [&](auto&& matches) -> const Json* {
    // Searching from the back finds the newest event, given that the log is in the order it was
    // written.
    for (auto it = hosted.rbegin(); it != hosted.rend(); ++it) {
      if (matches(*it)) return &*it;
    }
    return nullptr;
  };
  const Json* found = nullptr;
  // The truthy test matters: field returns null for a missing id, and without the test a run
  // lacking one would match any hosted event that lacks one too. The returned pointer refers into
  // `hosted`, which must stay alive and unchanged while it is used.
  if (truthy(rid)) found = newest([&](const Json& e) { return field(e, "request_id") == rid; });
  if (!found && truthy(code) && truthy(sess)) {
    found = newest([&](const Json& e) { return field(e, "session_id") == sess && field(e, "code_sha256") == code; });
  }
  if (!found && truthy(sess)) found = newest([&](const Json& e) { return field(e, "session_id") == sess; });
  return found;
}

std::string capability_id(const Json& run, const Json* hosted) {
  static const Json null_value;
  const Json& endpoint = hosted ? field(*hosted, "endpoint") : null_value;
  const std::string endpoint_part = truthy(endpoint) ? plain_text(endpoint) : "live_run";
  // For code "sha256:abc" and job 7, a hosted endpoint "/v1/ask" gives "live_pass:/v1/ask:abc:7",
  // and no hosted event gives "live_pass:live_run:abc:7".
  return std::string(LIVE_PASS_PREFIX) + endpoint_part + ":" + run_key_of_event(run);
}

Json validation_row(const Json& run, const Json* hosted) {
  static const Json null_value;
  const Json& hosted_endpoint = hosted ? field(*hosted, "endpoint") : null_value;
  Json row;  // the fixed key order of promoted rows
  row["capability_id"] = capability_id(run, hosted);
  // The code, job, request and time columns hold the raw values from the event, because known_runs
  // recomputes the run key from them on the next promotion.
  row["code_sha256"] = field(run, "code_sha256");
  row["hosted_backend"] = hosted ? field(*hosted, "backend") : null_value;
  row["hosted_endpoint"] = hosted_endpoint;
  row["hresult"] = nullptr;
  row["job_id"] = field(run, "job_id");
  row["zuraza_version"] = nullptr;
  row["message"] = "Live runner pass job=" + plain_text(field(run, "job_id")) + " code=" +
                   plain_text(field(run, "code_sha256")) + " hosted=" + plain_text(hosted_endpoint);
  row["request_id"] = field(run, "request_id");
  row["result"] = "ok";
  row["session_id"] = field(run, "session_id");
  row["timestamp"] = field(run, "ts");
  row["validation_context"] = VALIDATION_CONTEXT;
  return row;
}

PromotionSummary promote_runs(const PromotionPaths& paths) {
  const auto& settings = serve::config::settings();
  PromotionSummary summary;
  summary.runner_log = chosen(paths.runner_log, settings.LOG_DIR / "runner_events.jsonl");
  summary.hosted_log = chosen(paths.hosted_log, settings.LOG_DIR / "hosted_events.jsonl");
  summary.validation_file = chosen(paths.validation_file, settings.VALIDATION_RESULTS);

  const std::vector<Json> runner = read_jsonl(summary.runner_log);
  const std::vector<Json> hosted = read_jsonl(summary.hosted_log);
  KnownRuns known = known_runs(read_jsonl(summary.validation_file));

  std::vector<Candidate> candidates;
  for (const Json& event : runner) {
    if (!is_runner_pass(event)) continue;
    ++summary.runner_passes;
    const Json* match = match_hosted(event, hosted);
    const std::string id = capability_id(event, match);
    const std::string key = run_key_of_event(event);
    if (known.contains(id, key)) continue;
    // Recorded at once so that a second log event of the same run is passed over within this call
    // too.
    known.add(id, key);
    candidates.push_back({id, key, brevane::text::dumps(validation_row(event, match))});
  }
  // With nothing new the validation file is neither created nor locked.
  if (!candidates.empty()) summary.promoted = append_new(summary.validation_file, candidates);
  // Taken from the count really written: with 5 passes and 2 candidates, one of which another
  // process appended first, promoted is 1 and skipped_existing is 4.
  summary.skipped_existing = summary.runner_passes - summary.promoted;
  return summary;
}

}  // namespace scripts::promote_runs
