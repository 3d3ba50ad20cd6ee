/*
 * Merges the settings from arguments, variables, discovered services, the configuration file and
 * the credential store into one Resolved. resolve_with_origins drives the work: it loads the file
 * and variables, settles the application folder, reads that folder's service entries, then picks
 * each field with first_text, first_integer or resolve_token. The order matters, since discovery
 * depends on the application folder and a published runner token can be accepted only once the
 * runner URL is final. Origins is filled along the way, so identified_address can later tell a
 * named or discovered address from the bare default.
 */
#include "brevane/config/resolve.h"

#include "brevane/discovery/discovery.h"
#include "brevane/discovery/service_process.h"
#include "brevane/net/app/loopback_guard.h"
#include "brevane/runtime/portable.h"
#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"


namespace brevane::config {
namespace {

// The values that the ZURAZA_ variables give, read once per resolution.
struct EnvValues {
  // Empty texts are kept as read. The selection code tests them with non_empty, so a variable set
  // to nothing counts as unset.
  Text context_url, runner_url, api_key, runner_token, admin_token, retrieval_backend, embedding_model, session_id;
  std::optional<std::int64_t> timeout_s, runner_timeout_s;
  // Optional, so that an explicit false stays distinct from an unset variable.
  std::optional<bool> cache_enabled;
  std::optional<std::int64_t> cache_ttl_s;
  Text cache_dir, app_dir;
};

EnvValues read_env(const runtime::EnvLookup& env) {
  EnvValues values;
  values.context_url = env("ZURAZA_CONTEXT_URL");
  values.runner_url = env("ZURAZA_RUNNER_URL");
  values.api_key = env("ZURAZA_API_KEY");
  values.runner_token = env("ZURAZA_RUNNER_TOKEN");
  values.admin_token = env("ZURAZA_ADMIN_TOKEN");
  values.retrieval_backend = env("ZURAZA_RETRIEVAL_BACKEND");
  values.embedding_model = env("ZURAZA_EMBEDDING_MODEL");
  values.session_id = env("ZURAZA_SESSION_ID");
  values.timeout_s = env_int(env, "ZURAZA_TIMEOUT_S");
  values.runner_timeout_s = env_int(env, "ZURAZA_RUNNER_TIMEOUT_S");
  // A text that is no boolean throws ConfigError and ends the whole resolution, even when an
  // argument sets the cache switch; a malformed integer variable merely reads as absent.
  values.cache_enabled = env_bool(env, "ZURAZA_SDK_CACHE");
  values.cache_ttl_s = env_int(env, "ZURAZA_SDK_CACHE_TTL_S");
  values.cache_dir = env("ZURAZA_SDK_CACHE_DIR");
  values.app_dir = env("ZURAZA_APP_DIR");
  return values;
}

bool non_empty(const Text& value) { return value && !value->empty(); }

// The first source that counts: an argument by `argument_counts`, a
// variable when non-empty, then the discovered value when non-empty, else
// the last source.
Text first_text(const Text& argument, bool argument_counts, const Text& variable, const Text& discovered,
                const Text& last) {
  // The caller decides what counts: session_id passes has_value(), so an explicit "" wins and
  // clears a stored session, while the URLs pass non_empty, so "" falls through to the variable.
  if (argument_counts) return argument;
  if (non_empty(variable)) return variable;
  if (non_empty(discovered)) return discovered;
  return last;
}

std::int64_t first_integer(const std::optional<std::int64_t>& argument, const std::optional<std::int64_t>& variable,
                           std::int64_t last) {
  // A given argument wins even when it is 0, but a variable of 0 is passed over: with variable 0
  // and file value 90 the result is 90.
  if (argument) return *argument;
  if (variable && *variable != 0) return *variable;
  return last;
}

// A token: argument, variable, file; then the credential store when still
// absent or empty. Store failures leave the token absent and are noted.
Text resolve_token(const Text& argument, const Text& variable, const Text& file, const char* name,
                   SecretStore& store, Origin& origin, Origins& origins) {
  // An argument that is present but empty still shuts out the variable and the file; the search
  // then goes straight on to the store.
  origin = argument ? Origin::argument : non_empty(variable) ? Origin::environment : Origin::file;
  Text value = argument ? argument : non_empty(variable) ? variable : file;
  if (non_empty(value)) return value;
  // Set before the store is asked, so that a throw or an empty answer leaves the token marked as
  // not found.
  origin = Origin::fallback;
  try {
    value = store.read_secret(name);
  } catch (const std::exception& e) {
    // Replaces any problem noted for an earlier token, whereas damage() below is noted only when
    // none is recorded yet.
    origins.store_problem = store.location() + ": " + e.what();
    return std::nullopt;
  }
  if (non_empty(value)) {
    origin = Origin::store;
  } else if (!origins.store_problem) {
    origins.store_problem = store.damage();
  }
  return value;
}

// Tests the sources in the same order as first_text does for the URLs, so the origin matches the
// value chosen. The file always holds some URL because Config has defaults, so only a value
// different from the default shows that the file named one.
Origin url_origin(const Text& argument, const Text& variable, const Text& discovered, const std::string& file,
                  const char* fallback) {
  if (non_empty(argument)) return Origin::argument;
  if (non_empty(variable)) return Origin::environment;
  if (non_empty(discovered)) return Origin::discovery;
  return file != fallback ? Origin::file : Origin::fallback;
}

// A runner started without a configured token publishes the one it made;
// it goes only to that runner.
void take_published_token(const Json& services, const Text& discovered_runner, Config& out, Origins& origins) {
  // Both sides have lost their trailing "/", through clean_url and service_url, so plain text
  // comparison is enough. If an argument points the runner URL at another port, nothing published
  // is considered.
  const bool at_discovered_runner = discovered_runner && out.runner_url == *discovered_runner;
  const Text published = at_discovered_runner ? service_token(services, "runner") : std::nullopt;
  if (!non_empty(out.runner_token) && published) {
    out.runner_token = published;
    origins.runner_token = Origin::discovery;
  }
  // Once the published token has been adopted the two are equal and this is false; it is true only
  // when a configured or stored token differs from the published one.
  origins.runner_published_other_token = published && out.runner_token != published;
}

fs::path expand_home(const std::string& folder, const runtime::EnvLookup& env) {
  // Only "~" and "~/..." are expanded; a form such as "~name" is returned unchanged, as is
  // everything when HOME is unset or empty.
  if (folder != "~" && !folder.starts_with("~/")) return folder;
  const Text home = env("HOME");
  if (!non_empty(home)) return folder;
  // Skips the slash along with the tilde, because an absolute right-hand side would replace the
  // home folder: with HOME=/home/u, "~/app" gives "/home/u/app".
  return fs::path(*home) / folder.substr(folder.size() > 1 ? 2 : 1);
}

std::optional<fs::path> discovery_folder(const Text& app_dir, const ResolveEnv& env) {
  if (non_empty(app_dir)) return expand_home(*app_dir, env.env);
  return env.own_app_dir ? env.own_app_dir() : portable::app_dir_from_env_or_exe();
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  const std::string lowered = text::ascii_lower(url);
  const auto scheme_end = lowered.find("://");
  if (scheme_end == std::string::npos) return false;
  const auto authority_end = lowered.find_first_of("/?#", scheme_end + 3);
  return net::is_loopback_origin(lowered.substr(0, authority_end));
}

Json read_services(const Text& app_dir, const ResolveEnv& env) {
  const auto folder = discovery_folder(app_dir, env);
  // With no folder there is nothing to discover; the empty object makes every later lookup come
  // back absent.
  if (!folder) return Json::object();
  return discovery::folder_services(*folder, env.is_folder_service ? env.is_folder_service
                                                                   : discovery::FolderServiceCheck(discovery::is_folder_service));
}

Text service_url(const Json& services, std::string_view name) {
  if (!services.is_object()) return std::nullopt;
  const auto entry = services.find(name);
  if (entry == services.end() || !entry->is_object()) return std::nullopt;
  const auto url = entry->find("url");
  if (url == entry->end() || !text::truthy(*url)) return std::nullopt;
  // A value that is not text is dumped rather than rejected here; a number such as 8000 then fails
  // the loopback test for want of "://".
  std::string text = url->is_string() ? url->get<std::string>() : text::dumps(*url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  // A discovery file is writable by any local process; a URL that leaves
  // the machine would send our tokens with it.
  if (!is_loopback_url(text)) return std::nullopt;
  return text;
}

Text service_token(const Json& services, std::string_view name) {
  if (!services.is_object()) return std::nullopt;
  const auto entry = services.find(name);
  if (entry == services.end() || !entry->is_object()) return std::nullopt;
  const auto token = entry->find("token");
  if (token == entry->end() || !token->is_string() || token->get_ref<const std::string&>().empty()) return std::nullopt;
  return token->get<std::string>();
}

Text published_admin_token(const Text& app_dir, std::string_view name, std::string_view url,
                           const ResolveEnv& env) {
  const Json services = read_services(app_dir, env);
  std::string_view wanted = url;
  while (wanted.ends_with('/')) wanted.remove_suffix(1);
  // An absent URL is unequal to any text, so this also rejects a missing entry. Passing it proves
  // that the entry exists and is an object, which the const operator[] below requires.
  if (service_url(services, name) != std::string(wanted)) return std::nullopt;
  const auto& entry = services[std::string(name)];
  const auto token = entry.find("admin_token");
  if (token == entry.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) return std::nullopt;
  return token->get<std::string>();
}

bool Origins::address_given(std::string_view target) const {
  // Any target other than "hosted" is taken as the runner. A discovered address does not count as
  // given, although identified_address accepts it.
  const Origin origin = target == "hosted" ? hosted_url : runner_url;
  return origin == Origin::argument || origin == Origin::environment || origin == Origin::file;
}

bool identified_address(Origin origin, std::string_view url, std::string_view target) {
  if (origin != Origin::fallback) return true;
  // A record handed in whole names its caller's addresses; only the default is no one's.
  return url != (target == "hosted" ? DEFAULT_HOSTED_URL : DEFAULT_RUNNER_URL);
}

std::optional<std::string> identified_url(const Resolved& resolved, std::string_view target) {
  const bool hosted = target == "hosted";
  const std::string& url = hosted ? resolved.config.hosted_url : resolved.config.runner_url;
  if (!identified_address(hosted ? resolved.origins.hosted_url : resolved.origins.runner_url, url, target)) {
    return std::nullopt;
  }
  return url;
}

Config Config::resolve(const std::optional<fs::path>& path) { return resolve(path, {}, {}); }

Config Config::resolve(const std::optional<fs::path>& path, const ResolveOverrides& args, const ResolveEnv& env) {
  return resolve_with_origins(path, args, env).config;
}

Resolved resolve_with_origins(const std::optional<fs::path>& path, const ResolveOverrides& args,
                              const ResolveEnv& env) {
  const Config file = Config::load(path, env.env);
  const EnvValues vars = read_env(env.env);
  // A given argument counts even when empty. It then hides the variable and the file, and
  // discovery_folder turns to the runtime's own folder.
  const Text app_dir = args.app_dir ? args.app_dir : non_empty(vars.app_dir) ? vars.app_dir : file.app_dir;
  const Json services = read_services(app_dir, env);
  const Text discovered_context = service_url(services, "context");
  const Text discovered_runner = service_url(services, "runner");

  // Runs from weakest to strongest source, each overwriting the last when present, so a variable
  // of "0" turns off a cache that the file enabled.
  bool cache_enabled = file.cache_enabled;
  if (vars.cache_enabled) cache_enabled = *vars.cache_enabled;
  if (args.cache_enabled) cache_enabled = *args.cache_enabled;

  const fs::path config_file = path ? *path : default_config_path(env.env);
  // Owns the store opened here and must live as long as `store` is used; it stays empty when the
  // caller supplied one.
  std::unique_ptr<SecretStore> own_store;
  SecretStore* store = env.store;
  if (store == nullptr) store = (own_store = open_secret_store(config_file)).get();
  Resolved resolved{.origins = {.config_file = config_file, .store_location = store->location()}};
  Config& out = resolved.config;
  Origins& origins = resolved.origins;
  out.api_key = resolve_token(args.api_key, vars.api_key, file.api_key, "api_key", *store, origins.api_key, origins);

  // Origins has no field for the admin token, so its origin goes into a local that is dropped.
  Origin admin_origin = Origin::fallback;
  out.admin_token =
      resolve_token(args.admin_token, vars.admin_token, file.admin_token, "admin_token", *store, admin_origin, origins);

  // An absent value becomes JSON null, for which clean_url returns the fallback.
  const auto url = [](const Text& value, const char* fallback) {
    return clean_url(value ? Json(*value) : Json(nullptr), fallback);
  };
  out.hosted_url = url(first_text(args.hosted_url, non_empty(args.hosted_url), vars.context_url,
                                  discovered_context, file.hosted_url),
                       DEFAULT_HOSTED_URL);
  out.runner_url = url(first_text(args.runner_url, non_empty(args.runner_url), vars.runner_url,
                                  discovered_runner, file.runner_url),
                       DEFAULT_RUNNER_URL);
  origins.hosted_url = url_origin(args.hosted_url, vars.context_url, discovered_context, file.hosted_url,
                                  DEFAULT_HOSTED_URL);
  origins.runner_url = url_origin(args.runner_url, vars.runner_url, discovered_runner, file.runner_url,
                                  DEFAULT_RUNNER_URL);
  out.runner_token = resolve_token(args.runner_token, vars.runner_token, file.runner_token, "runner_token", *store,
                                   origins.runner_token, origins);
  // Must follow both the final runner_url, which it compares, and resolve_token, since a published
  // token only fills a gap.
  take_published_token(services, discovered_runner, out, origins);
  // Dereferencing is sound because the last source is a plain string, so first_text cannot return
  // an absent value here. The empty {} stands for discovery, which offers no value for this field.
  out.retrieval_backend = *first_text(args.retrieval_backend, non_empty(args.retrieval_backend),
                                      vars.retrieval_backend, {}, file.retrieval_backend);
  out.embedding_model = *first_text(args.embedding_model, non_empty(args.embedding_model), vars.embedding_model, {},
                                    file.embedding_model);
  out.session_id = first_text(args.session_id, args.session_id.has_value(), vars.session_id, {}, file.session_id);
  out.timeout_s = first_integer(args.timeout_s, vars.timeout_s, file.timeout_s);
  out.runner_timeout_s = first_integer(args.runner_timeout_s, vars.runner_timeout_s, file.runner_timeout_s);
  out.cache_enabled = cache_enabled;
  out.cache_ttl_s = first_integer(args.cache_ttl_s, vars.cache_ttl_s, file.cache_ttl_s);
  out.cache_dir = first_text(args.cache_dir, non_empty(args.cache_dir), vars.cache_dir, {}, file.cache_dir);
  // Stored as given, with any leading "~" intact; expansion happens only when the discovery folder
  // is worked out.
  out.app_dir = app_dir;
  return resolved;
}

}  // namespace brevane::config
