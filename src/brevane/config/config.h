// The client's fourteen connection settings, their defaults, the readers of
// the ZURAZA_ client variables, and the user configuration file config.json.
//
//   Config config = Config::load();                // defaults when there is no file
//   config.timeout_s = 90;
//   fs::path saved = config.save();                // tokens go to the credential store
//   Config effective = Config::resolve();          // resolve.h: arguments, env, discovery, file, store
//
// Every call reads the environment and the file afresh; nothing is cached.
// Reading fails with ConfigError (bad JSON, a non-object, a value of the
// wrong type); saving fails with the store's SecretStoreError or the
// operating system's std::system_error. Records are plain values.
#pragma once

#include "brevane/runtime/environment.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brevane::config {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Text = std::optional<std::string>;

inline constexpr const char* DEFAULT_HOSTED_URL = "http://127.0.0.1:8000";
inline constexpr const char* DEFAULT_RUNNER_URL = "http://127.0.0.1:8765";
inline constexpr const char* DEFAULT_RETRIEVAL_BACKEND = "hybrid";
inline constexpr const char* DEFAULT_EMBEDDING_MODEL = "embeddinggemma-300M";
inline constexpr std::int64_t DEFAULT_TIMEOUT_S = 60;
inline constexpr std::int64_t DEFAULT_RUNNER_TIMEOUT_S = 120;
inline constexpr std::int64_t DEFAULT_CACHE_TTL_S = 300;
// The product's folder inside the application-data folder.
inline constexpr const char* PRODUCT_FOLDER = "BREVANE";
inline constexpr const char* CONFIG_FILE = "config.json";
inline constexpr const char* REDACTED = "<redacted>";

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore;
struct ResolveOverrides;
struct ResolveEnv;

struct Config {
  std::string hosted_url = DEFAULT_HOSTED_URL;  // context service, no trailing "/"
  std::string runner_url = DEFAULT_RUNNER_URL;  // live runner, no trailing "/"
  Text api_key;       // header X-API-Key
  Text runner_token;  // header X-Runner-Token
  Text admin_token;   // header X-Admin-Token
  std::string retrieval_backend = DEFAULT_RETRIEVAL_BACKEND;
  std::string embedding_model = DEFAULT_EMBEDDING_MODEL;
  Text session_id;
  std::int64_t timeout_s = DEFAULT_TIMEOUT_S;
  std::int64_t runner_timeout_s = DEFAULT_RUNNER_TIMEOUT_S;
  bool cache_enabled = false;
  std::int64_t cache_ttl_s = DEFAULT_CACHE_TTL_S;
  Text cache_dir;  // absent: default_cache_dir()
  Text app_dir;    // the local installation's application folder

  // The file at `path` (default_config_path when absent); the defaults when
  // it does not exist or cannot be read. Keys that are no field are ignored.
  static Config load(const std::optional<fs::path>& path = std::nullopt,
                     const runtime::EnvLookup& env = runtime::process_env);
  // The fields named in `data` (an object), the URLs cleaned; other keys dropped.
  static Config from_mapping(const Json& data);
  // The fourteen ZURAZA_ variables alone.
  static Config from_env(const runtime::EnvLookup& env = runtime::process_env);
  // The effective settings; see resolve.h.
  static Config resolve(const std::optional<fs::path>& path, const ResolveOverrides& overrides,
                        const ResolveEnv& env);
  static Config resolve(const std::optional<fs::path>& path = std::nullopt);

  // Hands the non-empty tokens to `store` (the store beside the target when
  // null), then rewrites the file atomically: the fourteen keys in field
  // order, tokens as null, followed by every other key the file already held.
  // Returns the path written. save_given with every field given.
  fs::path save(const std::optional<fs::path>& path = std::nullopt, SecretStore* store = nullptr,
                const runtime::EnvLookup& env = runtime::process_env) const;

  // The configure command's write: `given` (field name -> value, some of
  // the fourteen) set over what the file at `path` holds. The non-empty
  // tokens, given or held, go to `store` and show as null; a field neither
  // given nor held stays out of the file; other keys the file held stay.
  // Fails as save does, and with ConfigError for a value of the wrong type.
  static fs::path save_given(const Json& given, const std::optional<fs::path>& path, SecretStore& store,
                             const runtime::EnvLookup& env = runtime::process_env);

  Json as_dict() const;
  // as_dict with every non-empty token shown as "<redacted>".
  Json redacted_dict() const;

  bool operator==(const Config&) const = default;
};

// $XDG_CONFIG_HOME/BREVANE/config.json, else ~/.config/BREVANE/config.json;
// ~/.brevane/config.json when neither folder can be named. Creates nothing.
fs::path default_config_path(const runtime::EnvLookup& env = runtime::process_env);
// "cache" beside config.json.
fs::path default_cache_dir(const runtime::EnvLookup& env = runtime::process_env);

// Unset, empty or no integer text: absent.
std::optional<std::int64_t> env_int(const runtime::EnvLookup& env, const std::string& name);
// Unset or empty: absent; 1/true/yes/on and 0/false/no/off (trimmed, any
// case); anything else throws ConfigError "<name> must be a boolean value".
std::optional<bool> env_bool(const runtime::EnvLookup& env, const std::string& name);
// A text trimmed, `fallback` when nothing is left, else without trailing "/".
// Null and the other empty JSON values give `fallback`; other values throw.
std::string clean_url(const Json& value, std::string_view fallback);

}  // namespace brevane::config
