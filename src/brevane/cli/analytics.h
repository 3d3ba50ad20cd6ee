// Offline analytics over the services' event logs (<service>_events.jsonl):
// counts per service, endpoint route, status, error code and backend, latency
// percentiles, code submissions and the last failures.
//
//   auto summary = summarize_log_dir();          // ZURAZA_LOG_DIR or ./.tmp/logs
//   std::cout << format_summary(summary) << '\n';
//
// Reads only; never writes to or repairs a log file. Unreadable files and
// lines that are not JSON objects are skipped silently. Safe from any thread
// (the default folder reads the environment on every call).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brevane::cli {

using Event = nlohmann::ordered_json;

// ZURAZA_LOG_DIR as given when set (empty: the working folder), else
// .tmp/logs under the working folder.
std::filesystem::path default_log_dir();

// The JSON-object lines of every *_events.jsonl directly in the folder, files
// in name order, lines in file order.
std::vector<Event> read_events(const std::optional<std::filesystem::path>& log_dir = std::nullopt);

// The route an endpoint path belongs to: a name in the path is its
// parameter, so "/ctx/v1/symbol/IPart7" is "/ctx/v1/symbol/{name}"; other
// paths are their own route.
std::string endpoint_route(const std::string& path);

// The summary record, keys in their fixed order, without log_dir. Endpoints
// are counted by route; backends only over the context service's events
// (the runner's events carry a run's risk in that field).
nlohmann::ordered_json summarize_events(const std::vector<Event>& events);
// read_events + summarize_events, with log_dir added last.
nlohmann::ordered_json summarize_log_dir(const std::optional<std::filesystem::path>& log_dir = std::nullopt);

// The eight-line text block (and the recent errors); no final line feed.
std::string format_summary(const nlohmann::ordered_json& summary);

// The text form of a summary value: texts unchanged, None/True/False,
// floats with at least one decimal, objects and lists in brace form.
std::string text_form(const nlohmann::ordered_json& value);
// text_form of summary[key], "None" when the key is missing.
std::string text_form_of(const nlohmann::ordered_json& summary, const std::string& key);

}  // namespace brevane::cli
