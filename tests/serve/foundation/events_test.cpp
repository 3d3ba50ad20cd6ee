/*
 * Exercises an append-only event log that keeps one JSON record per line in a file for each
 * service. Most tests write through log_event, then read the file back and check both the number
 * of lines and their content, so lost, torn and doubled records all show. The harder cases change
 * the file behind the log's back, cut writes short, or write from many threads and from two
 * separate logs at once. A logging failure must not reach the caller. The remaining tests cover
 * the helpers that round durations, hash code and format timestamps.
 */
#include "serve/foundation/events.h"

#include "brevane/text/json_text.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <sstream>
#include <thread>
#include <vector>

using namespace serve::events;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// A last piece without a line feed is returned as a line too, so a torn tail shows up as an extra
// entry in the counts below.
std::vector<std::string> lines_of(const fs::path& file) {
  std::istringstream in(read_file(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line with its timestamp value replaced by "TS", after checking it.
std::string without_ts(const std::string& line) {
  const std::string head = R"({"ts": ")";
  EXPECT_EQ(line.substr(0, head.size()), head);
  // The timestamp has a fixed width of 27: 10 for the date, 1 for T, 8 for the time, 1 for the
  // dot, 6 for microseconds and 1 for Z.
  const std::string ts = line.substr(head.size(), 27);
  // EXPECT is used because the fatal ASSERT macros need a function that returns void.
  EXPECT_EQ(ts.size(), 27u);
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts.back(), 'Z');
  return head + "TS" + line.substr(head.size() + 27);
}

}  // namespace

TEST(EventLog, WritesOneLineWithAllKeysInOrder) {
  TempDir tmp;
  const EventLog log(tmp.path() / "logs", true);
  // The ordered JSON type keeps insertion order, so "task" must come out before "lines" in the
  // exact comparison below.
  nlohmann::ordered_json summary = {{"task", "создать деталь"}, {"lines", 3}};
  log.log_event("hosted", "/v1/verify/code", "error", 12.345,
                {.request_id = "req_1",
                 .session_id = "sess_1",
                 .job_id = "job_1",
                 .task_id = "t1",
                 .auth_required = true,
                 .backend = "hybrid",
                 .error_code = "invalid_request",
                 .code_sha256 = code_hash("print(1)"),
                 .summary = summary});
  // With no optional fields given, the record still carries all its keys: null for the texts,
  // false for auth_required and an empty object for the summary.
  log.log_event("hosted", "/healthz", "ok", 7);

  const auto file = tmp.path() / "logs" / "hosted_events.jsonl";
  const std::string text = read_file(file);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_EQ(text.back(), '\n');
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(without_ts(lines[0]),
            R"({"ts": "TS", "service": "hosted", "endpoint": "/v1/verify/code", "request_id": "req_1", )"
            R"("session_id": "sess_1", "job_id": "job_1", "task_id": "t1", "status": "error", "duration_ms": 12.3, )"
            R"("auth_required": true, "backend": "hybrid", "error_code": "invalid_request", "code_sha256": ")" +
                *code_hash("print(1)") + R"(", "summary": {"task": "создать деталь", "lines": 3}})");
  EXPECT_EQ(without_ts(lines[1]),
            R"({"ts": "TS", "service": "hosted", "endpoint": "/healthz", "request_id": null, "session_id": null, )"
            R"("job_id": null, "task_id": null, "status": "ok", "duration_ms": 7.0, "auth_required": false, )"
            R"("backend": null, "error_code": null, "code_sha256": null, "summary": {}})");
}

TEST(EventLog, SummaryEdgeValues) {
  TempDir tmp;
  const EventLog log(tmp.path(), true);
  log.log_event("runner", "/v1/run", "ok", 1, {.summary = nlohmann::ordered_json::object()});
  log.log_event("runner", "/v1/run", "ok", 1, {.summary = {{"note", "bad \xff byte\nnext"}}});
  const auto lines = lines_of(log.log_path("runner"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("summary": {}})"), std::string::npos);
  // The byte FF is not valid UTF-8 and becomes the replacement character U+FFFD, bytes EF BF BD.
  // The line feed is escaped, which keeps the record on one line.
  EXPECT_NE(lines[1].find("\"summary\": {\"note\": \"bad \xEF\xBF\xBD byte\\nnext\"}}"), std::string::npos) << lines[1];
}

TEST(EventLog, DurationRoundsOnTheExactBinaryValue) {
  // Rounding to one decimal looks at the stored double, not at its decimal spelling. 2.35 is
  // stored slightly above and gives 2.4, while 0.35 is stored slightly below and gives 0.3. Exact
  // ties such as 2.25 and -1.25 go to the even digit, 2.2 and -1.2.
  const std::pair<double, const char*> cases[] = {
      {12.345, "12.3"}, {2.35, "2.4"}, {2.25, "2.2"}, {7, "7.0"},  {0.05, "0.1"},
      {0.25, "0.2"},    {0.35, "0.3"}, {-1.25, "-1.2"}, {1e20, "1e+20"}, {999.96, "1000.0"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(brevane::text::format_float(_round_duration(value)), expected) << value;
}

TEST(EventLog, SwitchedOffTouchesNothing) {
  TempDir tmp;
  const EventLog log(tmp.path() / "logs", false);
  log.log_event("hosted", "/healthz", "ok", 1.0);
  // A disabled log must not even create its folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "logs"));
}

TEST(EventLog, CreatesMissingFoldersAndSwallowsWriteFailures) {
  TempDir tmp;
  const EventLog nested(tmp.path() / "a" / "b" / "logs", true);
  nested.log_event("hosted", "/x", "ok", 1.0);
  EXPECT_EQ(lines_of(nested.log_path("hosted")).size(), 1u);

  // A folder that cannot be created (its parent is a file) and a log file
  // that cannot be opened (it is a folder): the caller goes on.
  tmp.write("plain", "x");
  EXPECT_NO_THROW(EventLog(tmp.path() / "plain" / "logs", true).log_event("hosted", "/x", "ok", 1.0));
  fs::create_directories(tmp.path() / "blocked" / "hosted_events.jsonl");
  EXPECT_NO_THROW(EventLog(tmp.path() / "blocked", true).log_event("hosted", "/x", "ok", 1.0));
}

// What log rotation does to the file between two records.
enum class Rotation { moved, moved_and_replaced, deleted, folder_deleted };

TEST(EventLog, ARecordAfterTheFileWasRotatedGoesToThePathAgain) {
  for (const Rotation rotation : {Rotation::moved, Rotation::moved_and_replaced, Rotation::deleted,
                                  Rotation::folder_deleted}) {
    TempDir tmp;
    const EventLog log(tmp.path() / "logs", true);
    // A descriptor kept open across a rename still points to the moved file, so a log that simply
    // went on writing would put the second record into the old file. Each variant therefore
    // demands that the record is found at the original path.
    const fs::path path = log.log_path("hosted");
    log.log_event("hosted", "/before", "ok", 1.0);
    const fs::path old = tmp.path() / "hosted_events.jsonl.1";
    switch (rotation) {
      case Rotation::moved: fs::rename(path, old); break;
      case Rotation::moved_and_replaced:
        // Here the path exists again but names a different, empty file, so testing only for
        // existence would not reveal the rotation.
        fs::rename(path, old);
        tmp.write("logs/hosted_events.jsonl", "");
        break;
      case Rotation::deleted: fs::remove(path); break;
      case Rotation::folder_deleted: fs::remove_all(path.parent_path()); break;
    }
    log.log_event("hosted", "/after", "ok", 1.0);
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u) << static_cast<int>(rotation);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["endpoint"], "/after");
    // Only the two variants that rename the file leave an old one behind.
    if (fs::exists(old)) {
      EXPECT_EQ(lines_of(old).size(), 1u);  // the rotated file is left alone
    }
  }
}

// Lowers the file size limit of this process for its lifetime; a write past
// the limit is cut short there and the next one fails, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit fails with
    // an error that the log can handle.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may raise
    // the soft one again without special rights.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back before the signal handler, so there is no moment with the low limit in
  // force and the signal able to end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the limit and the handler a second time, possibly in the middle of
  // another object's lifetime.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

TEST(EventLog, AWriteCutShortLeavesOnlyWholeLines) {
  TempDir tmp;
  const EventLog log(tmp.path(), true);
  const fs::path path = log.log_path("hosted");
  log.log_event("hosted", "/first", "ok", 1.0);
  // Record sizes hardly vary here because timestamps have a fixed width, so the size of the first
  // line serves to place the limit inside the second one.
  const auto line_size = static_cast<rlim_t>(read_file(path).size());
  {
    // Room for the first line and half of the next one.
    FileSizeLimit full(line_size + line_size / 2);
    // Several failures in a row show that each partial record is removed; otherwise the first
    // fragment would stay and spoil the next good line.
    for (int n = 0; n < 3; ++n) log.log_event("hosted", "/lost", "ok", 1.0);
    EXPECT_EQ(read_file(path).size(), line_size);
  }
  // The limit is lifted at the end of the block above, and the same log object must be able to
  // write again.
  log.log_event("hosted", "/after", "ok", 1.0);
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u) << read_file(path);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["endpoint"], "/first");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["endpoint"], "/after");
}

TEST(EventLog, EmptyFolderNamesTheCurrentFolder) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back straight after the write,
  // and the result is then looked up through the temporary folder's own path.
  fs::current_path(tmp.path());
  EventLog("", true).log_event("hosted", "/x", "ok", 1.0);
  fs::current_path(before);
  EXPECT_EQ(lines_of(tmp.path() / "hosted_events.jsonl").size(), 1u);
}

TEST(EventLog, ConcurrentRecordsAreWholeLines) {
  TempDir tmp;
  const EventLog log(tmp.path(), true);
  // Records larger than a stream buffer, so an unlocked append would split.
  const std::string big(20000, 'q');
  constexpr int THREADS = 8;
  constexpr int RECORDS = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < RECORDS; ++i)
        log.log_event("hosted", "/x", "ok", i, {.task_id = std::to_string(t), .summary = {{"blob", big}}});
    });
  // All writers must be finished before the file is read, or the count of 8 * 50 = 400 lines could
  // come up short.
  for (auto& t : threads) t.join();
  const auto lines = lines_of(log.log_path("hosted"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * RECORDS));
  for (const auto& line : lines) {
    // With false as the third argument a parse failure returns a discarded value instead of
    // throwing, so a torn line fails the assertion below.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded());
    EXPECT_EQ(record["summary"]["blob"], big);
  }
}

TEST(EventLog, ClientTextIsWrittenAsABoundedPrefix) {
  TempDir tmp;
  const EventLog log(tmp.path(), true);
  const std::string path = "/v1/symbol/" + std::string(200000, 'p');
  // The two-byte letter at the end lies far beyond the cut, so the kept prefix is plain ASCII.
  log.log_event("hosted", path, "ok", 1, {.backend = std::string(200000, 'b') + "\u00e9"});
  const auto lines = lines_of(log.log_path("hosted"));
  ASSERT_EQ(lines.size(), 1u);
  // Two prefixes of 256 bytes plus the keys and the timestamp fit well below 2000, whatever the
  // length of the client's text.
  EXPECT_LT(lines[0].size(), 2000u);
  const auto record = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(record["endpoint"].get<std::string>(), path.substr(0, 256));
  EXPECT_EQ(record["backend"].get<std::string>(), std::string(256, 'b'));
}

TEST(EventLog, SeparateLogsAndCopiesOnOneFileLoseAndTearNothing) {
  TempDir tmp;
  // Two logs own two handles on the same file, as two processes would; each
  // thread writes through its own copy of one of them.
  const EventLog first(tmp.path() / "logs", true);
  const EventLog second(tmp.path() / "logs", true);
  constexpr int THREADS = 8;
  constexpr int RECORDS = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([copy = t % 2 == 0 ? first : second, t] {
      for (int i = 0; i < RECORDS; ++i) {
        // The length depends only on i and the letter only on t, so a reader can rebuild the
        // expected blob from the record. For i = 1 it is 7919 long, and for i = 9 it is 71271 %
        // 70000 = 1271. Such jumps mix short and long appends.
        const std::string blob(static_cast<std::size_t>((i * 7919) % 70000), 'a' + static_cast<char>(t));
        copy.log_event("hosted", "/x", "ok", i, {.task_id = std::to_string(t), .summary = {{"blob", blob}}});
      }
    });
  for (auto& t : threads) t.join();
  std::vector<std::vector<int>> seen(THREADS, std::vector<int>(RECORDS, 0));
  for (const auto& line : lines_of(first.log_path("hosted"))) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line.substr(0, 80);
    const int t = std::stoi(record["task_id"].get<std::string>());
    // The loop index travels as the duration; whole numbers below 400 survive the rounding to one
    // decimal unchanged.
    const int i = static_cast<int>(record["duration_ms"].get<double>());
    const std::string blob = record["summary"]["blob"];
    EXPECT_EQ(blob, std::string(static_cast<std::size_t>((i * 7919) % 70000), 'a' + static_cast<char>(t)));
    ++seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
  }
  // Each pair of thread and index must occur exactly once: 0 would mean a lost record and 2 a
  // doubled one.
  for (int t = 0; t < THREADS; ++t)
    for (int i = 0; i < RECORDS; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], 1);
}

TEST(EventLog, PathPerService) {
  const EventLog log("/var/brev/logs", true);
  EXPECT_EQ(log.log_path("hosted"), "/var/brev/logs/hosted_events.jsonl");
  EXPECT_EQ(log.log_path("runner"), "/var/brev/logs/runner_events.jsonl");
}

TEST(CodeHash, DigestOfUtf8Bytes) {
  EXPECT_EQ(code_hash(std::nullopt), std::nullopt);
  // Empty code counts as no code, so it gets no digest at all.
  EXPECT_EQ(code_hash(""), std::nullopt);
  EXPECT_EQ(code_hash("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is 7 for "sha256:" plus 64 hex digits.
  EXPECT_EQ(code_hash("x=\"ы\"")->size(), 71u);
  // An encoded lone surrogate is hashed as "?".
  EXPECT_EQ(code_hash("a\xED\xA0\x80z"), code_hash("a?z"));
}

TEST(UtcText, MicrosecondsAndZ) {
  using namespace std::chrono;
  const auto when = sys_days{2026y / March / 5} + 14h + 7min + 9s + 120us;
  EXPECT_EQ(_utc_text(when), "2026-03-05T14:07:09.000120Z");
  EXPECT_EQ(_utc_text(sys_days{1999y / December / 31} + 23h + 59min + 59s + 999999us),
            "1999-12-31T23:59:59.999999Z");
  EXPECT_EQ(_utc_text(sys_days{2024y / February / 29} + 1us), "2024-02-29T00:00:00.000001Z");
  // One microsecond before the epoch has to fall on the previous day. Division that cuts toward
  // zero would pick 1970-01-01 and leave a negative time of day.
  EXPECT_EQ(_utc_text(sys_days{1970y / January / 1} - 1us), "1969-12-31T23:59:59.999999Z");
  // Time points finer than a microsecond are cut, not rounded.
  EXPECT_EQ(_utc_text(time_point_cast<system_clock::duration>(sys_days{2030y / July / 4} + 5s + 1999ns)),
            "2030-07-04T00:00:05.000001Z");
}
