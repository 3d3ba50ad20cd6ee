/*
 * Turns a folder of JSON Lines event logs into one JSON summary and prints that summary as plain
 * text. Log files are picked by suffix and read in name order into a flat event list. A single
 * pass sorts the events into groups, which are then tallied by field, with latency figures and the
 * latest errors added. Event order carries meaning throughout: it breaks ties between equal counts
 * and decides which errors are recent. Text output goes through Python-style literals, with "None"
 * for a missing key.
 */
#include "brevane/cli/analytics.h"

#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/lines.h"
#include "brevane/text/number.h"
#include "brevane/text/py_literal.h"
#include "brevane/text/unicode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>

namespace brevane::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view EVENT_FILE_SUFFIX = "_events.jsonl";
constexpr std::size_t RECENT_ERRORS = 10;

// A folder that is missing or can't be opened sets the error code and gives an empty list, not an
// exception.
std::vector<fs::path> event_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name must be longer than the suffix: "runner_events.jsonl" is taken, a bare
    // "_events.jsonl" is not.
    if (name.size() > EVENT_FILE_SUFFIX.size() && name.ends_with(EVENT_FILE_SUFFIX) && it->is_regular_file(ec)) {
      files.push_back(it->path());
    }
  }
  // Directory iteration has no defined order, so sorting by name keeps tie order and the recent
  // errors the same from run to run.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return files;
}

// Lines split at LF, CR LF or a lone CR; blank ones and those that are not
// a JSON object are passed over.
void append_events(std::string_view text, std::vector<Event>& events) {
  for (const std::string_view line : brevane::text::split_universal_lines(text)) {
    if (brevane::text::strip(line).empty()) continue;
    if (auto value = brevane::text::parse_json_text(line); value && value->is_object()) events.push_back(*value);
  }
}

// The context service's routes that carry a name in their path, after
// "/v1/": the fixed part and the parameter. "gost/" catches every other
// path below it, so it comes after the fixed gost routes.
struct NamedRoute {
  // Ends in a slash, so "enum/" can't match a longer word such as "enumerate".
  std::string_view head;
  std::string_view parameter;
};
constexpr NamedRoute NAMED_ROUTES[] = {
    {"symbol/", "{name}"},         {"members/", "{owner}"},      {"coclass/", "{name}"},
    {"enum/", "{name}"},           {"app_const/", "{name}"},     {"gost/current/", "{gost_id}"},
    {"gost/refs/", "{gost_id}"},   {"gost/section/", "{gost_id}"}, {"gost/", "{gost_id}"},
};
constexpr std::string_view FIXED_GOST_PATHS[] = {"gost/search", "gost/text-search", "gost/report"};

std::string identity(const std::string& key) { return key; }

}  // namespace

// Folds paths that differ only in a name into one key for the endpoint tally: "/v1/symbol/Foo"
// becomes "/v1/symbol/{name}". Text before "/v1/" is kept, and a path without it comes back
// unchanged.
std::string endpoint_route(const std::string& path) {
  const auto version = path.find("/v1/");
  if (version == std::string::npos) return path;
  const std::string_view rest = std::string_view(path).substr(version + 4);
  // These must match whole and be tested first, or "gost/search" would fall to the "gost/" entry
  // and be counted as a gost id.
  for (const std::string_view fixed : FIXED_GOST_PATHS) {
    if (rest == fixed) return path;
  }
  for (const NamedRoute& route : NAMED_ROUTES) {
    // Something must follow the head, so "/v1/symbol/" stays as it is. Everything after the head
    // is replaced, further slashes included.
    if (rest.size() > route.head.size() && rest.starts_with(route.head)) {
      return path.substr(0, version + 4) + std::string(route.head) + std::string(route.parameter);
    }
  }
  return path;
}

namespace {

// Count map of the field's text form (through `key_of`): largest count
// first, ties in the order their key was first met.
Json counter(const std::vector<const Event*>& events, const char* field,
             std::string (*key_of)(const std::string&) = identity) {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const Event* event : events) {
    const auto it = event->find(field);
    // An absent or null field adds nothing, so the counts of one map can sum to less than the
    // number of events.
    if (it == event->end() || it->is_null()) continue;
    const std::string key = key_of(text_form(*it));
    auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == key; });
    if (found == counts.end()) {
      counts.emplace_back(key, 1);
    } else {
      ++found->second;
    }
  }
  // The sort must be stable to keep first-met order among equal counts, and the ordered JSON map
  // then preserves that sequence when printed.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json map = Json::object();
  for (const auto& [key, count] : counts) map[key] = count;
  return map;
}

// Nearest-rank percentile without interpolation; the index rounds half to
// even, as the figures in the dashboards always have.
Json percentile(const std::vector<double>& sorted, double pct) {
  // Must come first: size() - 1 would wrap around on an empty vector.
  if (sorted.empty()) return nullptr;
  // With six samples the median rank is 5 * 0.5 = 2.5, rounded to 2; with four it is 1.5, also
  // rounded to 2. Both pick the third sample.
  const double raw = std::nearbyint(static_cast<double>(sorted.size() - 1) * pct);
  const auto index = std::min(sorted.size() - 1, static_cast<std::size_t>(std::max(0.0, raw)));
  return brevane::text::round_to(sorted[index], 1);
}

// Non-numeric durations are left out. Sorting has to precede both the percentiles and the maximum,
// which is read from the back; without samples all three are null.
Json latency(const std::vector<Event>& events) {
  std::vector<double> durations;
  for (const Event& event : events) {
    const auto it = event.find("duration_ms");
    if (it != event.end() && it->is_number()) durations.push_back(it->get<double>());
  }
  std::sort(durations.begin(), durations.end());
  Json max = durations.empty() ? Json(nullptr) : Json(brevane::text::round_to(durations.back(), 1));
  return {{"p50", percentile(durations, 0.5)}, {"p95", percentile(durations, 0.95)}, {"max", max}};
}

std::string recent_error_line(const Json& event) {
  auto field = [&](const char* key) { return event.is_object() ? text_form_of(event, key) : std::string("None"); };
  return "  " + field("ts") + " " + field("service") + " " + field("endpoint") + " " + field("error_code") +
         " req=" + field("request_id");
}

// The folder as Python's normpath writes it: "." for the empty path, no
// trailing separator.
std::string normal_form(const fs::path& folder) {
  // Normalising keeps a trailing slash, so "logs/" still needs trimming to "logs"; the length test
  // in the loop leaves the root "/" intact.
  std::string text = folder.lexically_normal().string();
  if (text.empty()) return ".";
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// The fallback is relative, so it depends on the process's working directory.
fs::path default_log_dir() {
  if (const char* value = std::getenv("ZURAZA_LOG_DIR")) return fs::path(value);
  return fs::path(".tmp") / "logs";
}

std::vector<Event> read_events(const std::optional<fs::path>& log_dir) {
  std::vector<Event> events;
  for (const fs::path& file : event_files(log_dir.value_or(default_log_dir()))) {
    const auto text = brevane::text::read_text_file_if_readable(file);
    // One invalid UTF-8 sequence drops the whole file, not just its line.
    if (!text || !brevane::text::is_valid_utf8(*text)) continue;
    append_events(*text, events);
  }
  return events;
}

Json summarize_events(const std::vector<Event>& events) {
  // These groups hold pointers into the caller's vector, which must stay unchanged until the
  // summary is built.
  std::vector<const Event*> all;
  std::vector<const Event*> errors;
  std::vector<const Event*> with_backends;
  std::set<std::string> hashes;
  std::int64_t submissions = 0;
  for (const Event& event : events) {
    all.push_back(&event);
    // The runner records a run's declared risk where the context service
    // records its retrieval or compiler backend.
    const auto service = event.find("service");
    // An event with no service field still counts towards the backends.
    if (service == event.end() || *service != "runner") with_backends.push_back(&event);
    const auto status = event.find("status");
    if (status != event.end() && status->is_string() && *status == "error") errors.push_back(&event);
    const auto hash = event.find("code_sha256");
    if (hash != event.end() && brevane::text::truthy(*hash)) {
      // Counts every submission, while the set keeps distinct hashes: three events carrying two
      // different hashes give 3 and 2.
      ++submissions;
      hashes.insert(text_form(*hash));
    }
  }
  Json recent = Json::array();
  // Keeps the tail in reading order: with 13 errors it starts at index 3. The size test stops the
  // unsigned subtraction from wrapping when there are fewer than ten.
  for (std::size_t i = errors.size() > RECENT_ERRORS ? errors.size() - RECENT_ERRORS : 0; i < errors.size(); ++i) {
    recent.push_back(*errors[i]);
  }
  return {{"total_events", events.size()},
          {"error_events", errors.size()},
          {"by_service", counter(all, "service")},
          {"by_endpoint", counter(all, "endpoint", endpoint_route)},
          {"by_status", counter(all, "status")},
          {"by_error_code", counter(errors, "error_code")},
          {"by_backend", counter(with_backends, "backend")},
          {"duration_ms", latency(events)},
          {"code_submission_events", submissions},
          {"unique_code_hashes", hashes.size()},
          {"recent_errors", recent}};
}

Json summarize_log_dir(const std::optional<fs::path>& log_dir) {
  // Resolved once, so the events read and the folder reported are the same.
  const fs::path folder = log_dir.value_or(default_log_dir());
  Json summary = summarize_events(read_events(folder));
  summary["log_dir"] = normal_form(folder);
  return summary;
}

std::string text_form(const Json& value) {
  // Strings stay unquoted, so they serve directly as count keys; the number 5 and the string "5"
  // share one key.
  return value.is_string() ? value.get<std::string>() : brevane::text::py_literal(value);
}

std::string text_form_of(const Json& summary, const std::string& key) {
  if (!summary.is_object()) return "None";
  const auto it = summary.find(key);
  return it == summary.end() ? "None" : text_form(*it);
}

// Accepts any JSON value: a summary made without a folder prints "None" for log_dir, and a
// non-object prints it for every field.
std::string format_summary(const Json& summary) {
  auto form = [&](const char* key) { return text_form_of(summary, key); };
  std::string text = "log_dir: " + form("log_dir") + "\n" +
                     "events: " + form("total_events") + " errors: " + form("error_events") + "\n" +
                     "services: " + form("by_service") + "\n" +
                     "top endpoints: " + form("by_endpoint") + "\n" +
                     "error codes: " + form("by_error_code") + "\n" +
                     "backends: " + form("by_backend") + "\n" +
                     "duration_ms: " + form("duration_ms") + "\n" +
                     "code submissions: " + form("code_submission_events") +
                     " unique_hashes=" + form("unique_code_hashes");
  const auto recent = summary.is_object() ? summary.find("recent_errors") : summary.end();
  if (summary.is_object() && recent != summary.end() && brevane::text::truthy(*recent) && recent->is_array()) {
    text += "\nrecent errors:";
    for (const Json& event : *recent) text += "\n" + recent_error_line(event);
  }
  return text;
}

}  // namespace brevane::cli
