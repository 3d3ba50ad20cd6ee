#include "brevane/client/transport.h"

#include "brevane/client/credential_notes.h"
#include "brevane/client/multipart_body.h"
#include "brevane/config/resolve.h"
#include "brevane/net/wire/url.h"
#include "brevane/orchestration/bring_up.h"
#include "brevane/orchestration/probe.h"
#include "brevane/text/json_text.h"

#include <algorithm>
#include <thread>

namespace brevane::client {
namespace {

using config::Config;

// Each health poll during an autostart is short, so one slow answer cannot
// eat the whole wait.
constexpr double HEALTH_POLL_TIMEOUT_S = 3.0;
constexpr double HEALTH_FIRST_DELAY_S = 0.2;
constexpr double HEALTH_MAX_DELAY_S = 2.0;
constexpr double HEALTH_DELAY_GROWTH = 1.5;
// Between polls of a context service that answers while its graph loads.
constexpr double HEALTH_LOADING_DELAY_S = 0.05;

bool is_hosted(std::string_view target) { return target == "hosted"; }

bool non_empty(const Text& text) { return text && !text->empty(); }

// The autostart writes nothing on the caller's streams (the MCP server
// speaks its protocol on standard output): services log to their files.
StartWatch start_with_orchestrator(const Config& config, bool start_runner) {
  const auto app_dir = orchestration::resolve_app_dir(config);
  auto started = orchestration::start_local_services(app_dir, start_runner, orchestration::tokens_of(config));
  return [started = std::move(started)] { return orchestration::ended_start(started); };
}

config::Resolved resolve_fresh(const Text& app_dir) {
  config::ResolveOverrides overrides;
  overrides.app_dir = app_dir;
  return config::resolve_with_origins(std::nullopt, overrides, {});
}

std::string query_string(const Query& params) {
  net::QueryParams present;
  for (const auto& param : params) {
    if (param.value) present.emplace_back(param.name, *param.value);
  }
  return net::build_query(present);
}

std::optional<Json> parse_body(const std::string& body) {
  if (body.empty()) return std::nullopt;
  try {
    return Json::parse(body);
  } catch (const Json::parse_error&) {
    return std::nullopt;
  }
}

// The target's base address in a fresh resolution, unless it is still
// no one's (the started service has not published yet).
std::optional<std::string> published_base(const config::Resolved& fresh, std::string_view target) {
  auto base = config::identified_url(fresh, is_hosted(target) ? "hosted" : "runner");
  while (base && base->ends_with('/')) base->pop_back();
  return base;
}

}  // namespace

ClientEnv default_client_env() {
  return {
      .start_services = start_with_orchestrator,
      .resolve = resolve_fresh,
      .sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); },
      .now =
          [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
          },
  };
}

bool is_admin_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path.starts_with("v1/admin/");
}

std::string error_status_message(std::string_view method, std::string_view path, int status, const Json& body) {
  std::string message;
  if (body.is_object()) {
    const Json& error = body.contains("error") ? body["error"] : Json(nullptr);
    if (error.is_object()) {
      for (const char* key : {"message", "code"}) {
        if (error.contains(key) && error[key].is_string() && !error[key].get<std::string>().empty()) {
          message = error[key].get<std::string>();
          break;
        }
      }
    } else if (error.is_string()) {
      message = error.get<std::string>();
    }
    const bool crash_loop = body.value("reason", Json(nullptr)) == "worker_crash_loop";
    const Json hint = body.value("hint", Json(nullptr));
    if (crash_loop && text::truthy(hint)) {
      message = (message.empty() ? "service_degraded" : message) + ": " +
                (hint.is_string() ? hint.get<std::string>() : hint.dump());
    }
  }
  if (message.empty()) {
    message = std::string(method) + " " + std::string(path) + " failed with HTTP " + std::to_string(status);
  }
  return message;
}

Transport::Transport(std::shared_ptr<Config> config, std::shared_ptr<net::HttpClient> session, std::string session_id,
                     bool autostart, ClientEnv env, config::Origins origins)
    : config_(std::move(config)),
      session_(std::move(session)),
      session_id_(std::move(session_id)),
      autostart_(autostart),
      env_(std::move(env)),
      origins_(std::move(origins)) {}

std::string Transport::url(std::string_view target, std::string_view path) const {
  std::string_view base = is_hosted(target) ? config_->hosted_url : config_->runner_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

net::Headers Transport::headers(std::string_view target, std::string_view path, const Text& request_id) const {
  net::Headers headers;
  headers.set("X-Session-ID", session_id_);
  if (non_empty(request_id)) headers.set("X-Request-ID", *request_id);
  if (is_hosted(target) && non_empty(config_->api_key)) headers.set("X-API-Key", *config_->api_key);
  if (!is_hosted(target) && non_empty(config_->runner_token)) headers.set("X-Runner-Token", *config_->runner_token);
  // The admin token opens the services' administrative paths only; sending
  // it with every request would hand it to any code path that logs headers.
  if (is_admin_path(path)) {
    if (const Text token = admin_token(target)) headers.set("X-Admin-Token", *token);
  }
  return headers;
}

// The configured admin token, else the one that the local service at the
// target's address published.
Text Transport::admin_token(std::string_view target) const {
  if (non_empty(config_->admin_token)) return config_->admin_token;
  return config::published_admin_token(config_->app_dir, is_hosted(target) ? "context" : "runner",
                                       is_hosted(target) ? config_->hosted_url : config_->runner_url);
}

net::Response Transport::send(std::string_view method, std::string_view target, std::string_view path,
                              const RequestOptions& options, const std::string& body,
                              const net::Headers& content) const {
  if (!session_) throw std::logic_error("the client is closed");
  std::string address = url(target, path);
  if (options.params) {
    const std::string query = query_string(*options.params);
    if (!query.empty()) address += "?" + query;
  }
  net::Headers headers = this->headers(target, path, options.request_id);
  for (const auto& [name, value] : content) headers.set(name, value);
  const double timeout = options.timeout_s.value_or(static_cast<double>(config_->timeout_s));
  return session_->request(method, address, headers, body, timeout);
}

Json Transport::request(std::string_view method, std::string_view target, std::string_view path,
                        const RequestOptions& options) {
  // The body is built once, so a resend carries exactly the same bytes.
  std::string body;
  net::Headers content;
  if (options.form) {
    MultipartBody multipart = encode_multipart(*options.form);
    body = std::move(multipart.body);
    content.set("Content-Type", multipart.content_type);
  } else if (options.json) {
    body = net::json_body_text(*options.json);
    content.set("Content-Type", "application/json");
  } else if (method == "POST") {
    // The services refuse a POST of any other type, a bodiless one included.
    content.set("Content-Type", "application/json");
  }
  if (!identified(target)) start_folder_service(target);
  net::Response response;
  try {
    response = send(method, target, path, options, body, content);
  } catch (const net::HttpClientError& e) {
    if (e.kind() == net::HttpClientError::Kind::other) throw;
    // A POST that reached the service may be running there right now (or
    // have run): sending it again could run a script twice or meet "runner
    // is busy". Only a refused connection proves it never arrived.
    if (method != "GET" && e.kind() != net::HttpClientError::Kind::connect) {
      const std::string what = e.kind() == net::HttpClientError::Kind::timeout ? " did not answer " : " dropped ";
      throw BrevaneError(std::string(target) + " service" + what + std::string(method) + " " + std::string(path) +
                         (e.kind() == net::HttpClientError::Kind::timeout ? " in time" : " before answering"));
    }
    start_folder_service(target);
    try {
      response = send(method, target, path, options, body, content);
    } catch (const net::HttpClientError& again) {
      if (again.kind() == net::HttpClientError::Kind::other) throw;
      throw BrevaneError(unavailable(target));
    }
  }
  const std::optional<Json> decoded = parse_body(response.body);
  if (!decoded) {
    const int status = response.status;
    throw BrevaneError(std::string(method) + " " + std::string(path) + " returned non-JSON HTTP " +
                           std::to_string(status),
                       std::move(response));
  }
  if (response.status >= 400) {
    const std::string message =
        with_credential_note(error_status_message(method, path, response.status, *decoded), response.status);
    throw BrevaneError(message, std::move(response), decoded->is_object() ? *decoded : Json(nullptr));
  }
  if (!decoded->is_object()) {
    throw BrevaneError(std::string(method) + " " + std::string(path) + " returned non-object JSON",
                       std::move(response));
  }
  return *decoded;
}

std::string Transport::unavailable(std::string_view target) const {
  const std::string message = std::string(target) + " service unavailable";
  if (origins_.address_given(target)) {
    const bool hosted = is_hosted(target);
    return message + ": nothing answers at " + (hosted ? config_->hosted_url : config_->runner_url) + ", " +
           address_origin(origins_, hosted) + "; the local services are started only when no address is set";
  }
  if (start_failure_) return message + ": " + *start_failure_;
  if (!identified(target)) return message + ": no service of the application folder is running";
  return message;
}

bool Transport::identified(std::string_view target) const {
  return is_hosted(target) ? config::identified_address(origins_.hosted_url, config_->hosted_url, "hosted")
                           : config::identified_address(origins_.runner_url, config_->runner_url, "runner");
}

void Transport::start_folder_service(std::string_view target) {
  if (!autostart_ || autostart_attempted_.contains(std::string(target)) || origins_.address_given(target)) {
    throw BrevaneError(unavailable(target));
  }
  autostart_attempted_.insert(std::string(target));
  ensure_service_up(target);
  if (!identified(target)) throw BrevaneError(unavailable(target));
}

std::string Transport::with_credential_note(std::string message, int status) const {
  if (status != 401) return message;
  if (message.find("X-API-Key") != std::string::npos) return message + " (" + api_key_note(origins_) + ")";
  if (message.find("X-Runner-Token") != std::string::npos) {
    return message + " (" + runner_token_note(origins_, config_->runner_url) + ")";
  }
  return message;
}

void Transport::ensure_service_up(std::string_view target) {
  std::optional<StartWatch> watch;
  // The service started opens with the tokens the user configured; one that
  // an earlier runner published was that runner's own.
  Config starting = *config_;
  if (origins_.runner_token == config::Origin::discovery) starting.runner_token.reset();
  try {
    if (env_.start_services) watch = env_.start_services(starting, /*start_runner=*/true);
  } catch (...) {
    // No application folder, or the service could not start: no wait, the
    // resend goes to whatever resolution finds now.
  }
  if (watch) wait_for_health(target, *watch);
  // The fresh resolution knows only the folder: an address the user gave
  // stays, for the other target too.
  const config::Resolved fresh = env_.resolve(config_->app_dir);
  if (!origins_.address_given("hosted")) {
    config_->hosted_url = fresh.config.hosted_url;
    origins_.hosted_url = fresh.origins.hosted_url;
  }
  if (!origins_.address_given("runner")) {
    config_->runner_url = fresh.config.runner_url;
    origins_.runner_url = fresh.origins.runner_url;
  }
  // A runner started just now made a token of its own.
  if (!non_empty(config_->runner_token)) {
    config_->runner_token = fresh.config.runner_token;
    if (non_empty(fresh.config.runner_token)) origins_.runner_token = config::Origin::discovery;
  }
}

// Polls the target's /healthz until any answer below 500 but one of a graph
// still loading. Each poll resolves the target's address afresh: services
// start on a port of the system's choosing, so the address held before the
// start rarely is the new one.
void Transport::wait_for_health(std::string_view target, const StartWatch& watch) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(env_.health_wait_s));
  const double poll_timeout = std::min(HEALTH_POLL_TIMEOUT_S, static_cast<double>(config_->timeout_s));
  double delay = HEALTH_FIRST_DELAY_S;
  while (Clock::now() < deadline) {
    bool loading = false;
    if (const auto base = published_base(env_.resolve(config_->app_dir), target)) {
      try {
        const net::Response answer = session_->get(*base + "/healthz", headers(target, "/healthz"), poll_timeout);
        loading = answer.status < 500 && orchestration::graph_loading(answer.body);
        if (answer.status < 500 && !loading) return;
      } catch (const net::HttpClientError& e) {
        if (e.kind() == net::HttpClientError::Kind::other) throw;
      }
    }
    if (watch) {
      if (auto reason = watch()) {
        start_failure_ = std::move(reason);
        return;
      }
    }
    if (loading) {
      env_.sleep(std::chrono::duration<double>(HEALTH_LOADING_DELAY_S));
      continue;
    }
    env_.sleep(std::chrono::duration<double>(delay));
    delay = std::min(delay * HEALTH_DELAY_GROWTH, HEALTH_MAX_DELAY_S);
  }
}

}  // namespace brevane::client
