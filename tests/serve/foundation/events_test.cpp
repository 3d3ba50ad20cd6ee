#include "serve/foundation/events.h"

#include "brevane/text/json_text.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

using namespace serve::events;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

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
  const std::string ts = line.substr(head.size(), 27);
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
  EXPECT_NE(lines[1].find("\"summary\": {\"note\": \"bad \xEF\xBF\xBD byte\\nnext\"}}"), std::string::npos) << lines[1];
}

TEST(EventLog, DurationRoundsOnTheExactBinaryValue) {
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

TEST(EventLog, EmptyFolderNamesTheCurrentFolder) {
  TempDir tmp;
  const fs::path before = fs::current_path();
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
  for (auto& t : threads) t.join();
  const auto lines = lines_of(log.log_path("hosted"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * RECORDS));
  for (const auto& line : lines) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded());
    EXPECT_EQ(record["summary"]["blob"], big);
  }
}

TEST(EventLog, ClientTextIsWrittenAsABoundedPrefix) {
  TempDir tmp;
  const EventLog log(tmp.path(), true);
  const std::string path = "/v1/symbol/" + std::string(200000, 'p');
  log.log_event("hosted", path, "ok", 1, {.backend = std::string(200000, 'b') + "\u00e9"});
  const auto lines = lines_of(log.log_path("hosted"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 2000u);
  const auto record = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(record["endpoint"].get<std::string>(), path.substr(0, 256));
  EXPECT_EQ(record["backend"].get<std::string>(), std::string(256, 'b'));
}

TEST(EventLog, PathPerService) {
  const EventLog log("/var/brev/logs", true);
  EXPECT_EQ(log.log_path("hosted"), "/var/brev/logs/hosted_events.jsonl");
  EXPECT_EQ(log.log_path("runner"), "/var/brev/logs/runner_events.jsonl");
}

TEST(CodeHash, DigestOfUtf8Bytes) {
  EXPECT_EQ(code_hash(std::nullopt), std::nullopt);
  EXPECT_EQ(code_hash(""), std::nullopt);
  EXPECT_EQ(code_hash("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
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
}
