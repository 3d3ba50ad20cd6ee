/*
 * Answers GET requests from files on disk while they are fresh. get() turns the request into a key
 * and the key into a file name, tries fresh_entry, and on a miss asks the service and rewrites the
 * file.
 */
#include "brevane/client/response_cache.h"

#include "brevane/text/digest.h"
#include "brevane/text/file_write.h"
#include "brevane/text/files.h"
#include "brevane/text/json_text.h"

#include <charconv>

namespace brevane::client {
namespace {

namespace fs = std::filesystem;

std::optional<double> as_seconds(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  try {
    std::size_t used = 0;
    const double seconds = std::stod(text, &used);
    // Trailing white space is accepted and other text is not: "12.5 " gives 12.5, "12s" gives
    // nothing.
    if (text.find_first_not_of(" \t\r\n", used) != std::string::npos) return std::nullopt;
    return seconds;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Json cache_key(const std::string& hosted_url, const std::string& path, const std::optional<Query>& params) {
  Json map = Json::object();
  if (params) {
    // Parameters become a map, so with a repeated name the last value wins.
    for (const auto& param : *params) map[param.name] = param.value ? Json(*param.value) : Json(nullptr);
  }
  return {{"target", "hosted"}, {"hosted_url", hosted_url}, {"path", path}, {"params", std::move(map)}};
}

std::string cache_key_text(const Json& key) {
  // nlohmann::json keeps object keys sorted by their bytes, which for UTF-8
  // is code-point order.
  return text::dumps(nlohmann::json(key));
}

fs::path cache_path(const config::Config& config, const Json& key) {
  const fs::path folder =
      config.cache_dir && !config.cache_dir->empty() ? fs::path(*config.cache_dir) : config::default_cache_dir();
  return folder / (text::sha256_hex(cache_key_text(key)) + ".json");
}

std::optional<Json> ResponseCache::fresh_entry(const fs::path& file, double now) const {
  const auto content = text::read_text_file_if_readable(file);
  if (!content) return std::nullopt;
  const auto entry = text::parse_json_text(*content);
  if (!entry || !entry->is_object()) return std::nullopt;
  // A missing time counts as 0, which makes the entry look very old; an unreadable one is a miss
  // at once.
  const auto created_at = entry->contains("created_at") ? as_seconds((*entry)["created_at"]) : 0.0;
  if (!created_at) return std::nullopt;
  const Json& payload = entry->contains("payload") ? (*entry)["payload"] : Json(nullptr);
  // With a limit of 60, an entry made at 1000 still serves at 1060 but not at 1061. Answers that
  // are not objects are stored but never served.
  if (now - *created_at > static_cast<double>(config_.cache_ttl_s) || !payload.is_object()) return std::nullopt;
  return payload;
}

Json ResponseCache::get(const std::string& path, const std::optional<Query>& params) {
  if (!config_.cache_enabled) return transport_.request("GET", "hosted", path, {.params = params});
  const Json key = cache_key(config_.hosted_url, path, params);
  const fs::path file = cache_path(config_, key);
  // Read before the request, so the time the service takes counts towards the entry's age.
  const double now = now_();
  if (auto payload = fresh_entry(file, now)) return *payload;
  // If this throws, nothing is written and an older file stays as it was.
  Json answer = transport_.request("GET", "hosted", path, {.params = params});
  text::create_private_directories(file.parent_path());
  const Json entry = {{"created_at", now}, {"key", key}, {"payload", answer}};
  // Replacing the file in one step keeps other readers from seeing half an entry; mode 0600 limits
  // it to its owner.
  text::replace_file_atomically(file, text::dumps(entry, text::JsonStyle::indented(2)) + "\n", 0600);
  return answer;
}

}  // namespace brevane::client
