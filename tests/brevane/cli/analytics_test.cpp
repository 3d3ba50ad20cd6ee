/*
 * Follows event logs from JSON lines in a folder, through the counted summary, to the printed text
 * block. The folder tests write to a TempDir or set ZURAZA_LOG_DIR, while the counting and
 * formatting tests build their events in memory and pass them straight to summarize_events.
 * Expected summaries are mostly given as serialized text, which pins the order of keys as well as
 * the values.
 */
#include "brevane/cli/analytics.h"

#include "brevane/text/json_text.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brevane::cli {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::TempDir;

std::vector<Event> events_with(const char* key, const std::vector<Json>& values) {
  std::vector<Event> events;
  for (const auto& value : values) events.push_back({{key, value}});
  return events;
}

std::vector<Event> durations(std::initializer_list<double> values) {
  std::vector<Json> json(values.begin(), values.end());
  return events_with("duration_ms", json);
}

// Compared as text because nlohmann treats 10 and 10.0 as equal, while the printed form of a
// number is part of what is tested.
std::string dumped(const Json& value) { return brevane::text::dumps(value); }

TEST(Analytics, EmptyOrMissingFolderGivesAZeroSummary) {
  TempDir tmp;
  const auto summary = summarize_log_dir(tmp.path() / "absent");
  EXPECT_EQ(dumped(summary),
            "{\"total_events\": 0, \"error_events\": 0, \"by_service\": {}, \"by_endpoint\": {}, \"by_status\": {}, "
            "\"by_error_code\": {}, \"by_backend\": {}, \"duration_ms\": {\"p50\": null, \"p95\": null, \"max\": null}, "
            "\"code_submission_events\": 0, \"unique_code_hashes\": 0, \"recent_errors\": [], \"log_dir\": \"" +
                (tmp.path() / "absent").string() + "\"}");
  const std::string text = format_summary(summary);
  // Eight lines joined by seven newlines, with none at the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
  EXPECT_EQ(text.find("recent errors:"), std::string::npos);
  EXPECT_NE(text.find("\nduration_ms: {'p50': None, 'p95': None, 'max': None}\n"), std::string::npos);
}

TEST(Analytics, ReadsOnlyEventFilesInNameOrderAndSkipsBadLines) {
  TempDir tmp;
  // Written before the hosted file though its name sorts after it, so the order of the result
  // cannot come from the order of writing.
  tmp.write("runner_events.jsonl", "{\"service\": \"runner\"}\r\n");
  // Three of these lines count. Blank lines, broken JSON and valid JSON that is no object are
  // passed over, and a lone carriage return ends a line, which is what separates n = 2 from n = 3.
  tmp.write("hosted_events.jsonl",
            "{\"service\": \"hosted\", \"n\": 1}\n\n   \n[1, 2]\n42\nnull\nnot json\n  {\"service\": \"hosted\", \"n\": 2}  \r"
            "{\"service\": \"hosted\", \"n\": 3}");
  tmp.write("other.jsonl", "{\"service\": \"other\"}\n");
  tmp.write("hosted_events.jsonl.bak", "{\"service\": \"backup\"}\n");
  // The byte FF is not valid UTF-8, so this line gives no event.
  tmp.write("broken_events.jsonl", "{\"service\": \"\xff\"}\n");
  tmp.write("sub/x_events.jsonl", "{\"service\": \"nested\"}\n");
  const auto events = read_events(tmp.path());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["n"], 1);
  EXPECT_EQ(events[2]["n"], 3);
  EXPECT_EQ(events[3]["service"], "runner");
}

TEST(Analytics, DefaultFolderFollowsTheEnvironment) {
  ::unsetenv("ZURAZA_LOG_DIR");
  // The three results hold only if the variable is read again on each call.
  EXPECT_EQ(default_log_dir(), std::filesystem::path(".tmp") / "logs");
  ::setenv("ZURAZA_LOG_DIR", "", 1);
  EXPECT_EQ(summarize_log_dir()["log_dir"], ".");
  ::setenv("ZURAZA_LOG_DIR", "/var/x/", 1);
  EXPECT_EQ(summarize_log_dir()["log_dir"], "/var/x");
  ::unsetenv("ZURAZA_LOG_DIR");
}

TEST(Analytics, PercentilesRoundTheIndexHalfToEven) {
  struct Case {
    std::vector<Event> events;
    std::string expected;
  };
  std::vector<double> eleven;
  // The index into the sorted values is (n - 1) x p, halves going to the even neighbour. Two
  // values: 0.5 gives 0, hence 10. Four: 1.5 gives 2, hence 3. Six: 2.5 gives 2, hence 3 again.
  const Case cases[] = {
      {durations({10, 20}), "{\"p50\": 10.0, \"p95\": 20.0, \"max\": 20.0}"},
      {durations({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), "{\"p50\": 6.0, \"p95\": 11.0, \"max\": 11.0}"},
      {durations({4, 1, 3, 2}), "{\"p50\": 3.0, \"p95\": 4.0, \"max\": 4.0}"},
      {durations({1, 2, 3, 4, 5, 6}), "{\"p50\": 3.0, \"p95\": 6.0, \"max\": 6.0}"},
      {durations({0.25}), "{\"p50\": 0.2, \"p95\": 0.2, \"max\": 0.2}"},
      {events_with("duration_ms", {"12", nullptr, true}), "{\"p50\": null, \"p95\": null, \"max\": null}"},
  };
  // Results are rounded to one decimal, again half to even (0.25 to 0.2); strings, nulls and
  // booleans are no durations.
  for (const auto& c : cases) EXPECT_EQ(dumped(summarize_events(c.events)["duration_ms"]), c.expected);
  // Rounding halves up would still pass p95 for eleven values, where 9.5 gives 10 either way, but
  // would give 30 here.
  std::vector<Event> thirty_one;
  for (int i = 1; i <= 31; ++i) thirty_one.push_back({{"duration_ms", i}});
  EXPECT_EQ(summarize_events(thirty_one)["duration_ms"]["p95"], 29.0);  // index R(28.5) = 28
}

TEST(Analytics, CountsErrorsHashesAndRecentFailures) {
  std::vector<Event> events = {
      {{"service", "beta"}, {"status", "ok"}, {"error_code", "ignored"}, {"code_sha256", "sha256:a"}},
      {{"service", "alpha"}, {"status", "error"}, {"code_sha256", "sha256:a"}, {"backend", nullptr}},
      {{"service", "beta"}, {"status", "Error"}, {"code_sha256", nullptr}, {"backend", "bm25"}},
      {{"service", "alpha"}, {"status", "error"}, {"error_code", "E1"}, {"code_sha256", ""}},
      {{"service", "gamma"}}, {{"service", "gamma"}}, {{"service", "gamma"}},
  };
  for (int i = 0; i < 11; ++i) events.push_back({{"status", "error"}, {"error_code", "bulk"}, {"n", i}});
  const auto s = summarize_events(events);
  EXPECT_EQ(s["total_events"], 18);
  // Two alpha errors and eleven bulk ones: the status "Error" with a capital does not count.
  EXPECT_EQ(s["error_events"], 13);
  // Larger counts come first and ties keep the order of first appearance, so beta precedes alpha.
  // The bulk events name no service and are left out.
  EXPECT_EQ(dumped(s["by_service"]), "{\"gamma\": 3, \"beta\": 2, \"alpha\": 2}");
  EXPECT_EQ(dumped(s["by_error_code"]), "{\"bulk\": 11, \"E1\": 1}");
  EXPECT_EQ(dumped(s["by_backend"]), "{\"bm25\": 1}");
  // Null and empty hashes are no submissions; the two that remain share one hash.
  EXPECT_EQ(s["code_submission_events"], 2);
  EXPECT_EQ(s["unique_code_hashes"], 1);
  // Only the last ten errors stay, oldest first, so both alpha errors and bulk n = 0 drop out.
  ASSERT_EQ(s["recent_errors"].size(), 10u);
  EXPECT_EQ(s["recent_errors"][0]["n"], 1);  // the 4th to the 13th error event
  EXPECT_EQ(s["recent_errors"][9]["n"], 10);
}

TEST(Analytics, EndpointsCountByRouteAndBackendsOnlyOverTheContextService) {
  // The fixed names search, text-search and report must win over {gost_id}, and an id may itself
  // hold a slash, as 2.104/2006 does. With nothing after the last slash the path stays as it is.
  const std::pair<std::string, std::string> routes[] = {
      {"/ctx/v1/symbol/IPart7.Name", "/ctx/v1/symbol/{name}"},
      {"/v1/members/IPart7", "/v1/members/{owner}"},
      {"/v1/coclass/Part7", "/v1/coclass/{name}"},
      {"/v1/enum/ksObj3dTypeEnum", "/v1/enum/{name}"},
      {"/v1/app_const/ksDoc", "/v1/app_const/{name}"},
      {"/ctx/v1/gost/current/%D0%93%D0%9E%D0%A1%D0%A2", "/ctx/v1/gost/current/{gost_id}"},
      {"/v1/gost/refs/X", "/v1/gost/refs/{gost_id}"},
      {"/v1/gost/section/X", "/v1/gost/section/{gost_id}"},
      {"/v1/gost/2.104/2006", "/v1/gost/{gost_id}"},
      {"/v1/gost/search", "/v1/gost/search"},
      {"/v1/gost/text-search", "/v1/gost/text-search"},
      {"/v1/gost/report", "/v1/gost/report"},
      {"/v1/symbol/", "/v1/symbol/"},
      {"/run/v1/run", "/run/v1/run"},
      {"/healthz", "/healthz"},
  };
  for (const auto& [path, route] : routes) EXPECT_EQ(endpoint_route(path), route) << path;

  const std::vector<Event> events = {
      {{"service", "hosted"}, {"endpoint", "/ctx/v1/symbol/A"}, {"backend", nullptr}},
      {{"service", "hosted"}, {"endpoint", "/ctx/v1/search"}, {"backend", "hybrid"}},
      {{"service", "runner"}, {"endpoint", "/run/v1/run"}, {"backend", "read"}},
      {{"service", "hosted"}, {"endpoint", "/ctx/v1/symbol/B"}, {"backend", nullptr}},
  };
  const Json summary = summarize_events(events);
  EXPECT_EQ(summary["by_endpoint"].dump(), R"({"/ctx/v1/symbol/{name}":2,"/ctx/v1/search":1,"/run/v1/run":1})");
  // The runner's backend "read" is left out, and null backends are not counted.
  EXPECT_EQ(summary["by_backend"].dump(), R"({"hybrid":1})");
}

TEST(Analytics, FormatsTheTextBlock) {
  Json summary = summarize_events({
      {{"ts", "2026-01-01T00:00:00Z"}, {"service", "hosted"}, {"endpoint", "/v1/x"}, {"status", "error"},
       {"error_code", "bad"}, {"request_id", "req_1"}, {"duration_ms", 41}},
      {{"service", "runner"}, {"status", "error"}},
  });
  summary["log_dir"] = "logs";
  // Fields the second error lacks print as None, and the whole number 41 prints as 41.0.
  EXPECT_EQ(format_summary(summary),
            "log_dir: logs\n"
            "events: 2 errors: 2\n"
            "services: {'hosted': 1, 'runner': 1}\n"
            "top endpoints: {'/v1/x': 1}\n"
            "error codes: {'bad': 1}\n"
            "backends: {}\n"
            "duration_ms: {'p50': 41.0, 'p95': 41.0, 'max': 41.0}\n"
            "code submissions: 0 unique_hashes=0\n"
            "recent errors:\n"
            "  2026-01-01T00:00:00Z hosted /v1/x bad req=req_1\n"
            "  None runner None None req=None");
  EXPECT_TRUE(format_summary(Json::object()).starts_with("log_dir: None\nevents: None errors: None\n"));
}

}  // namespace
}  // namespace brevane::cli
