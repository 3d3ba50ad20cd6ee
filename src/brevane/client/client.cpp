// Construction, session identifier and the end of a client's life.
#include "brevane/client/client.h"

#include <random>

namespace brevane::client {
namespace {

using config::Config;
using config::ResolveOverrides;

// "sess_" and the first 16 hex digits of a fresh 128-bit random identifier.
std::string mint_session_id() {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::random_device device;
  std::string id = "sess_";
  // Each digit takes one draw. The range of unsigned int is a multiple of 16, so the remainder
  // favours no digit, and the finished identifier has 21 characters.
  for (int i = 0; i < 16; ++i) id += DIGITS[device() % 16];
  return id;
}

// An absent value adds no key, so the update in from_env keeps what the environment gave for it.
template <class Value>
void overlay(Json& map, const char* name, const std::optional<Value>& value) {
  if (value) map[name] = *value;
}

// The keys must match those of Config::as_dict, because from_env merges the two maps by name; a
// misspelt key would leave the environment's value in place.
Json overrides_map(const ResolveOverrides& o) {
  Json map = Json::object();
  overlay(map, "hosted_url", o.hosted_url);
  overlay(map, "runner_url", o.runner_url);
  overlay(map, "api_key", o.api_key);
  overlay(map, "runner_token", o.runner_token);
  overlay(map, "admin_token", o.admin_token);
  overlay(map, "retrieval_backend", o.retrieval_backend);
  overlay(map, "embedding_model", o.embedding_model);
  overlay(map, "session_id", o.session_id);
  overlay(map, "timeout_s", o.timeout_s);
  overlay(map, "runner_timeout_s", o.runner_timeout_s);
  overlay(map, "cache_enabled", o.cache_enabled);
  overlay(map, "cache_ttl_s", o.cache_ttl_s);
  overlay(map, "cache_dir", o.cache_dir);
  overlay(map, "app_dir", o.app_dir);
  return map;
}

}  // namespace

Client::Client(ClientOptions options) {
  // A Config handed in is used as it is, shared with whoever holds it.
  config::Origins origins = std::move(options.origins);
  // With a ready configuration, nothing is resolved and the caller's origins stand. Otherwise the
  // origins found while resolving replace them, so that they describe the addresses in use.
  if (options.config) {
    config_ = options.config;
  } else {
    config::Resolved resolved = config::resolve_with_origins(options.config_path, options.settings, {});
    config_ = std::make_shared<Config>(std::move(resolved.config));
    origins = std::move(resolved.origins);
  }
  auto session = options.session ? options.session : std::make_shared<net::HttpClient>();
  // Remembers who made the session, because close() may release just the client's own.
  owns_session_ = !options.session;
  // An empty session_id counts as absent. A minted one goes to the transport and is not written
  // back, so two clients sharing a Config without one get different identifiers.
  std::string session_id =
      config_->session_id && !config_->session_id->empty() ? *config_->session_id : mint_session_id();
  transport_ = std::make_unique<Transport>(config_, std::move(session), std::move(session_id), options.autostart,
                                           std::move(options.env), std::move(origins));
}

Client Client::from_config(const std::optional<fs::path>& path, const ResolveOverrides& overrides) {
  return Client({.settings = overrides, .config_path = path});
}

Client Client::from_env(const ResolveOverrides& overrides) {
  Json map = Config::from_env().as_dict();
  map.update(overrides_map(overrides));
  // Tells where an address came from: with no argument and ZURAZA_RUNNER_URL set, the runner's
  // origin is environment; with neither, fallback. The transport needs this to tell a given
  // address from a default one.
  const auto origin = [](const Text& argument, const char* variable) {
    if (argument && !argument->empty()) return config::Origin::argument;
    const Text value = runtime::process_env(variable);
    return value && !value->empty() ? config::Origin::environment : config::Origin::fallback;
  };
  // Handing over a finished Config keeps the constructor from resolving again, which would bring
  // in discovery and the configuration file.
  return Client({.config = std::make_shared<Config>(Config::from_mapping(map)),
                 .origins = {.hosted_url = origin(overrides.hosted_url, "ZURAZA_CONTEXT_URL"),
                             .runner_url = origin(overrides.runner_url, "ZURAZA_RUNNER_URL")}});
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

void Client::close() {
  // A moved-from client has a null transport_, so the test lets close() be called on it without
  // effect.
  if (owns_session_ && transport_) transport_->release_session();
}

// Built anew for each call from the current transport, configuration and clock, so the client
// stores no cache object that a move would have to update.
ResponseCache Client::cache() { return ResponseCache(*transport_, *config_, transport_->env().now); }

Json Client::cached_get(const std::string& path, const std::optional<Query>& params) { return cache().get(path, params); }

}  // namespace brevane::client
