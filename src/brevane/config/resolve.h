// The effective client configuration, merged from explicit values, the
// ZURAZA_ variables, the discovery file of the running local services, the
// configuration file, the credential store (tokens only) and the defaults.
// Without a configured runner token, the token that the discovered runner
// published is used, and only while the runner URL is that runner's.
//
//   Config config = Config::resolve(std::nullopt, {.app_dir = "/opt/brevane"}, {});
//   // config.hosted_url: "http://127.0.0.1:50123" when a live context service published it
//
// Discovery is trusted only from an application folder (the resolved one,
// else the runtime's own) and never from the current folder, and only for
// entries whose process is that folder's own service (service_process.h)
// and whose URL names a loopback host. An address that nobody gave and no
// such entry names is the built-in default, marked Origin::fallback: the
// client never sends to it. Every call reads all sources afresh; any thread
// may resolve.
#pragma once

#include "brevane/config/config.h"
#include "brevane/config/secrets.h"

#include <sys/types.h>

#include <functional>
#include <string_view>

namespace brevane::config {

// One optional override per field; absent means "not given".
struct ResolveOverrides {
  Text hosted_url;
  Text runner_url;
  Text api_key;
  Text runner_token;
  Text admin_token;
  Text retrieval_backend;
  Text embedding_model;
  Text session_id;
  std::optional<std::int64_t> timeout_s;
  std::optional<std::int64_t> runner_timeout_s;
  std::optional<bool> cache_enabled;
  std::optional<std::int64_t> cache_ttl_s;
  Text cache_dir;
  Text app_dir;
};

// Where a resolved address or token came from. `fallback` is the built-in
// default for an address and "none found" for a token; a configuration file
// that names the default address counts as not naming one.
enum class Origin { argument, environment, discovery, file, store, fallback };

struct Origins {
  Origin hosted_url = Origin::fallback;
  Origin runner_url = Origin::fallback;
  Origin api_key = Origin::fallback;
  Origin runner_token = Origin::fallback;
  fs::path config_file;          // the configuration file read
  std::string store_location;    // where the credential store keeps tokens
  // Why the credential store was asked for a token and could not answer.
  std::optional<std::string> store_problem;
  // The discovered runner published a token other than the one chosen.
  bool runner_published_other_token = false;

  // Whether the user named this target's address (argument, variable or file).
  bool address_given(std::string_view target) const;
};

// What resolution reads of the outside world; tests pass their own.
struct ResolveEnv {
  runtime::EnvLookup env = runtime::process_env;
  // Null: the store beside the configuration file (open_secret_store).
  SecretStore* store = nullptr;
  // The application folder used for discovery when resolution names none;
  // empty: the runtime's own (portable::app_dir_from_env_or_exe).
  std::function<std::optional<fs::path>()> own_app_dir;
  // Whether a pid is the folder's own service; empty: discovery::is_folder_service.
  std::function<bool(pid_t, const fs::path& app_dir)> is_folder_service;
};

struct Resolved {
  Config config;
  Origins origins;
};

// Whether `url`, resolved for `target` ("hosted": the context service, else
// the runner) with `origin`, may be sent to: an address someone gave or the
// folder's service published, not the built-in default that came from no
// one (anyone on the machine may listen there).
bool identified_address(Origin origin, std::string_view url, std::string_view target);
// The target's resolved address when identified_address holds.
std::optional<std::string> identified_url(const Resolved& resolved, std::string_view target);

// Config::resolve, with where each address and token came from.
Resolved resolve_with_origins(const std::optional<fs::path>& path, const ResolveOverrides& overrides,
                              const ResolveEnv& env);

// The entries of <app_dir>/.tmp/run/services.json (a leading "~" is the
// home folder) whose process is the folder's own service, in file order;
// empty for a missing or unusable file.
Json read_services(const Text& app_dir, const ResolveEnv& env = {});
// The entry's URL without trailing "/"; absent for a missing entry, an empty
// URL, or a URL whose host is not loopback.
Text service_url(const Json& services, std::string_view name);
// The token a runner that made its own publishes in its entry ("token");
// absent for a missing entry or a token that is no non-empty text.
Text service_token(const Json& services, std::string_view name);
// The admin token that the launcher of entry `name` published
// ("admin_token"), only while `url` is that entry's URL; absent otherwise.
Text published_admin_token(const Text& app_dir, std::string_view name, std::string_view url,
                           const ResolveEnv& env = {});
// Whether a URL's host is localhost, 127.0.0.0/8 or [::1].
bool is_loopback_url(std::string_view url);

}  // namespace brevane::config
