/*
 * Builds the settings from a JSON file or from environment variables and writes them back with the
 * tokens kept out of the file. Both readers start from a default Config and replace what their
 * source supplies; a value of the wrong kind ends in ConfigError. Saving lays the given keys over
 * the file on disk, passes the result through the same reader as a check, hands the tokens to the
 * secret store and only then replaces the file. The dictionary form ties reading and saving
 * together, so its keys must match those the reader looks up.
 */
#include "brevane/config/config.h"

#include "brevane/config/secrets.h"
#include "brevane/text/file_write.h"
#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace brevane::config {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr mode_t NEW_CONFIG_MODE = 0644;  // the file holds no tokens

bool set_and_not_empty(const Text& value) { return value && !value->empty(); }

fs::path home_folder(const runtime::EnvLookup& env) {
  if (auto home = env("HOME"); set_and_not_empty(home)) return *home;
  // The strings of the password entry live in this buffer, so the folder must be copied into the
  // returned path before the function ends.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 alone is not enough: a user without an entry also gives 0, with found left null.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return fs::path(".");
}

[[noreturn]] void wrong_type(const std::string& key, const char* kind) {
  throw ConfigError("config value of '" + key + "' must be " + kind);
}

// Readers of one field of a mapping; null or missing keeps the default.
void read_text(const Json& data, const std::string& key, std::string& field) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return;
  if (!it->is_string()) wrong_type(key, "a string");
  field = it->get<std::string>();
}

// Null leaves the field as it was, which on a fresh Config means its default.
void read_text(const Json& data, const std::string& key, Text& field) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return;
  if (!it->is_string()) wrong_type(key, "a string or null");
  field = it->get<std::string>();
}

void read_integer(const Json& data, const std::string& key, std::int64_t& field) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return;
  // Neither 30.0 nor "30" passes: the JSON value itself must be an integer.
  if (!it->is_number_integer()) wrong_type(key, "an integer");
  field = it->get<std::int64_t>();
}

void read_switch(const Json& data, const std::string& key, bool& field) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return;
  if (!it->is_boolean()) wrong_type(key, "true or false");
  field = it->get<bool>();
}

Json text_or_null(const Text& value) { return value ? Json(*value) : Json(nullptr); }

// The object a config file holds; nullopt when there is no readable file.
std::optional<Json> read_config_object(const fs::path& target) {
  auto bytes = text::read_text_file_if_readable(target);
  // Without a readable file the caller falls back to defaults; a file that is there but malformed
  // throws instead, so a save cannot silently overwrite it.
  if (!bytes) return std::nullopt;
  std::string_view body = *bytes;
  if (body.starts_with(UTF8_BOM)) body.remove_prefix(UTF8_BOM.size());
  Json parsed;
  try {
    parsed = Json::parse(body);
  } catch (const Json::parse_error& error) {
    throw ConfigError("config is not valid JSON: " + target.string() + ": " + error.what());
  }
  if (!parsed.is_object()) throw ConfigError("config must be a JSON object: " + target.string());
  return parsed;
}

mode_t existing_mode_or(const fs::path& target, mode_t fallback) {
  struct stat info {};
  // The mask drops the file type bits and keeps the permissions: 0100600 becomes 0600.
  return ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : fallback;
}

// Any name but the first two yields the admin token, so pass only entries of SECRET_NAMES. The
// result refers into config and must not outlive it.
const Text& token(const Config& config, std::string_view name) {
  if (name == "api_key") return config.api_key;
  if (name == "runner_token") return config.runner_token;
  return config.admin_token;
}

}  // namespace

std::optional<std::int64_t> env_int(const runtime::EnvLookup& env, const std::string& name) {
  const Text value = env(name);
  if (!set_and_not_empty(value)) return std::nullopt;
  return text::parse_int(*value);
}

std::optional<bool> env_bool(const runtime::EnvLookup& env, const std::string& name) {
  const Text value = env(name);
  if (!set_and_not_empty(value)) return std::nullopt;
  // Case and surrounding blanks do not matter: " Yes " reads as true. A word in neither list
  // throws rather than counting as false.
  const std::string word = text::lower(text::strip(*value));
  for (const char* yes : {"1", "true", "yes", "on"}) {
    if (word == yes) return true;
  }
  for (const char* no : {"0", "false", "no", "off"}) {
    if (word == no) return false;
  }
  throw ConfigError(name + " must be a boolean value");
}

std::string clean_url(const Json& value, std::string_view fallback) {
  if (!value.is_string()) {
    // A falsy value, such as the null passed for a missing key, means that no address was given.
    if (!text::truthy(value)) return std::string(fallback);
    throw ConfigError("a service URL must be a string");
  }
  std::string url = text::strip(value.get<std::string>());
  if (url.empty()) return std::string(fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

fs::path default_config_path(const runtime::EnvLookup& env) {
  if (auto folder = env("XDG_CONFIG_HOME"); set_and_not_empty(folder)) {
    return fs::path(*folder) / PRODUCT_FOLDER / CONFIG_FILE;
  }
  if (auto home = env("HOME"); set_and_not_empty(home)) {
    return fs::path(*home) / ".config" / PRODUCT_FOLDER / CONFIG_FILE;
  }
  // Reached only when HOME is unset or empty, so home_folder goes on to the password database and,
  // failing that, to the current folder.
  return home_folder(env) / ".brevane" / CONFIG_FILE;
}

fs::path default_cache_dir(const runtime::EnvLookup& env) { return default_config_path(env).parent_path() / "cache"; }

Config Config::from_mapping(const Json& data) {
  Config config;
  if (!data.is_object()) throw ConfigError("config must be a JSON object");
  read_text(data, "api_key", config.api_key);
  read_text(data, "runner_token", config.runner_token);
  read_text(data, "admin_token", config.admin_token);
  read_text(data, "retrieval_backend", config.retrieval_backend);
  read_text(data, "embedding_model", config.embedding_model);
  read_text(data, "session_id", config.session_id);
  read_integer(data, "timeout_s", config.timeout_s);
  read_integer(data, "runner_timeout_s", config.runner_timeout_s);
  read_switch(data, "cache_enabled", config.cache_enabled);
  read_integer(data, "cache_ttl_s", config.cache_ttl_s);
  read_text(data, "cache_dir", config.cache_dir);
  read_text(data, "app_dir", config.app_dir);
  // The key is tested first because at() throws on a missing one; null then makes clean_url choose
  // the default.
  const auto url = [&](const char* key) { return data.contains(key) ? data.at(key) : Json(nullptr); };
  config.hosted_url = clean_url(url("hosted_url"), DEFAULT_HOSTED_URL);
  config.runner_url = clean_url(url("runner_url"), DEFAULT_RUNNER_URL);
  return config;
}

Config Config::from_env(const runtime::EnvLookup& env) {
  Config config;
  const auto url = [&](const char* name) { const Text v = env(name); return v ? Json(*v) : Json(nullptr); };
  const auto positive_or = [&](const char* name, std::int64_t fallback) {
    const auto value = env_int(env, name);
    // Zero counts as not set: ZURAZA_TIMEOUT_S=0 gives DEFAULT_TIMEOUT_S, just as an empty
    // variable does.
    return value && *value != 0 ? *value : fallback;
  };
  config.hosted_url = clean_url(url("ZURAZA_CONTEXT_URL"), DEFAULT_HOSTED_URL);
  config.runner_url = clean_url(url("ZURAZA_RUNNER_URL"), DEFAULT_RUNNER_URL);
  config.api_key = env("ZURAZA_API_KEY");
  config.runner_token = env("ZURAZA_RUNNER_TOKEN");
  config.admin_token = env("ZURAZA_ADMIN_TOKEN");
  config.retrieval_backend = env("ZURAZA_RETRIEVAL_BACKEND").value_or(DEFAULT_RETRIEVAL_BACKEND);
  config.embedding_model = env("ZURAZA_EMBEDDING_MODEL").value_or(DEFAULT_EMBEDDING_MODEL);
  config.session_id = env("ZURAZA_SESSION_ID");
  config.timeout_s = positive_or("ZURAZA_TIMEOUT_S", DEFAULT_TIMEOUT_S);
  config.runner_timeout_s = positive_or("ZURAZA_RUNNER_TIMEOUT_S", DEFAULT_RUNNER_TIMEOUT_S);
  config.cache_enabled = env_bool(env, "ZURAZA_SDK_CACHE").value_or(false);
  config.cache_ttl_s = positive_or("ZURAZA_SDK_CACHE_TTL_S", DEFAULT_CACHE_TTL_S);
  config.cache_dir = env("ZURAZA_SDK_CACHE_DIR");
  config.app_dir = env("ZURAZA_APP_DIR");
  return config;
}

Config Config::load(const std::optional<fs::path>& path, const runtime::EnvLookup& env) {
  // The environment serves only to find the file here; settings held in ZURAZA_ variables are not
  // mixed in.
  const fs::path target = path ? *path : default_config_path(env);
  const auto object = read_config_object(target);
  return object ? from_mapping(*object) : Config();
}

fs::path Config::save(const std::optional<fs::path>& path, SecretStore* store, const runtime::EnvLookup& env) const {
  if (store != nullptr) return save_given(as_dict(), path, *store, env);
  // The store opened here belongs to this call and must live until save_given has returned, which
  // takes it by reference.
  const auto own_store = open_secret_store(path ? *path : default_config_path(env));
  return save_given(as_dict(), path, *own_store, env);
}

// Only keys named by the caller or already in the file are written. With {"timeout_s": 10, "x": 1}
// on disk and {"runner_timeout_s": 90} given, the new file holds all three keys and no other
// default.
fs::path Config::save_given(const Json& given, const std::optional<fs::path>& path, SecretStore& store,
                            const runtime::EnvLookup& env) {
  const fs::path target = path ? *path : default_config_path(env);
  const Json previous = read_config_object(target).value_or(Json::object());
  Json merged = previous;
  for (const auto& [key, value] : given.items()) merged[key] = value;
  const Config values = from_mapping(merged);  // a value of the wrong type fails here, before any write
  for (const char* name : SECRET_NAMES) {
    // Tokens still lying in the old file are moved to the store too, since values comes from the
    // merged mapping. An empty or null token writes nothing. The store comes before the file: if
    // it throws, the old file is still whole.
    if (const Text& value = token(values, name); set_and_not_empty(value)) store.write_secret(name, *value);
  }
  // A bare file name has no parent folder to create.
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  Json out = Json::object();
  const Json fields = values.as_dict();
  for (const auto& [key, value] : fields.items()) {
    // Leaving out unnamed fields keeps today's defaults from being fixed in the file as if the
    // user had chosen them.
    if (!merged.contains(key)) continue;
    // A blank address stays blank: written as the default, it would be one the user gave.
    const bool is_url = key == "hosted_url" || key == "runner_url";
    out[key] = is_url ? Json(clean_url(merged[key], "")) : value;
  }
  for (const char* name : SECRET_NAMES) {
    // The key stays, as null. Were it erased, the loop below would find it missing and copy the
    // old file's token back.
    if (out.contains(name)) out[name] = nullptr;
  }
  // Keys of the old file that are no field (model references for the model
  // server, say) belong to other readers: carry them over.
  for (const auto& [key, value] : previous.items()) {
    if (!out.contains(key)) out[key] = value;
  }
  const std::string content = text::dumps(out, text::JsonStyle::indented(2)) + "\n";
  // A file the user narrowed to 0600 keeps that mode; only a new one gets NEW_CONFIG_MODE.
  text::replace_file_atomically(target, content, existing_mode_or(target, NEW_CONFIG_MODE));
  return target;
}

Json Config::as_dict() const {
  // Tokens appear here in plain text, so output meant for people should come from redacted_dict. A
  // field added to Config needs its key here as well, or save_given would drop its new value.
  Json out = Json::object();
  out["hosted_url"] = hosted_url;
  out["runner_url"] = runner_url;
  out["api_key"] = text_or_null(api_key);
  out["runner_token"] = text_or_null(runner_token);
  out["admin_token"] = text_or_null(admin_token);
  out["retrieval_backend"] = retrieval_backend;
  out["embedding_model"] = embedding_model;
  out["session_id"] = text_or_null(session_id);
  out["timeout_s"] = timeout_s;
  out["runner_timeout_s"] = runner_timeout_s;
  out["cache_enabled"] = cache_enabled;
  out["cache_ttl_s"] = cache_ttl_s;
  out["cache_dir"] = text_or_null(cache_dir);
  out["app_dir"] = text_or_null(app_dir);
  return out;
}

Json Config::redacted_dict() const {
  Json out = as_dict();
  for (const char* name : SECRET_NAMES) {
    // Null and empty tokens are left as they are, so the reader can still tell which ones are set.
    if (out[name].is_string() && !out[name].get<std::string>().empty()) out[name] = REDACTED;
  }
  return out;
}

}  // namespace brevane::config
