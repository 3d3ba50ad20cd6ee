// The client's one road to the services: builds the address and headers for
// a target ("hosted": the context service; any other name: the live runner),
// sends through one keep-alive HTTP session, starts the local services once
// per target when a target does not answer and sends once more, decodes the
// JSON answer and turns every failed exchange into BrevaneError.
//
//   Transport t(config, session, "sess_0123456789abcdef", true, default_client_env());
//   Json answer = t.request("GET", "hosted", "/v1/owners",
//                           {.params = Query{{"member", "Name"}, {"exclude_collections", "1"}}});
//
// Peers: a request goes only to an address the client identified, one the
// user gave (argument, ZURAZA_ variable, configuration file) or one that the
// application folder's own service published, never to the built-in
// default. With neither, the autostart step comes first and the request
// goes to what it published; when it published nothing, nothing is sent.
//
// Resend rules: a refused connection may be followed by the autostart step
// and one resend, only while the target's address is not one the user gave
// (origins().address_given); a given address that does not answer is the
// error. The autostart's health wait ends as soon as the service it
// started has ended; the unavailable error then carries the service's first
// error line and its log's path. A time-out or a dropped connection is followed by them only
// for a GET; a POST that reached the service may have run there, so it is
// reported and never sent again. Error statuses are never resent.
//
// Headers: X-Session-ID always; X-Request-ID when given; X-API-Key to
// "hosted" only, X-Runner-Token to "runner" only; X-Admin-Token only on the
// administrative paths (/v1/admin/...): the configured admin token, else the
// one that the local service at the target's address published in the
// discovery file. A 401 refusing the API key or the runner token says where
// the one sent came from, or why none was sent (credential_notes.h).
//
// Not thread-safe: one Transport belongs to one thread at a time. After an
// autostart it changes in place the shared Config's base URLs that the user
// gave no address for.
#pragma once

#include "brevane/client/error.h"
#include "brevane/config/config.h"
#include "brevane/config/resolve.h"
#include "brevane/net/client/http_client.h"
#include "brevane/net/wire/headers.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevane::client {

using Text = std::optional<std::string>;

// One query parameter; an absent value is left out of the query string (it
// still counts in the response cache's key, as null).
struct QueryParam {
  std::string name;
  Text value;
};
using Query = std::vector<QueryParam>;

struct FilePart {
  std::string name;          // form field name, e.g. "file"
  std::string filename;      // final path component
  std::string content;       // bytes, unchanged
  std::string content_type;  // e.g. "text/x-python"
};

struct Form {
  std::vector<std::pair<std::string, std::string>> fields;  // in order
  std::vector<FilePart> files;
};

struct RequestOptions {
  std::optional<double> timeout_s = std::nullopt;  // default: config.timeout_s
  Text request_id = std::nullopt;
  std::optional<Query> params = std::nullopt;
  std::optional<Json> json = std::nullopt;  // JSON body
  std::optional<Form> form = std::nullopt;  // multipart body
};

// What an autostart left to watch: nothing while the services it started
// still run (or when it started none), else why one of them ended ("<first
// error line> (log: <path>)").
using StartWatch = std::function<std::optional<std::string>()>;

// What the client needs of the outside world; tests hand in their own.
struct ClientEnv {
  // Starts the local services with the configured tokens (the settings'
  // key and tokens, less a runner token that discovery gave); the transport
  // always asks for the runner too, so one combined service serves both
  // targets. The default starts, hidden and detached, what the application
  // folder lacks (orchestration::start_local_services). An empty watch is
  // never asked.
  std::function<StartWatch(const config::Config&, bool start_runner)> start_services;
  // Fresh settings after an autostart (resolve_with_origins with only app_dir).
  std::function<config::Resolved(const Text& app_dir)> resolve;
  std::function<void(std::chrono::duration<double>)> sleep;
  // Wall-clock seconds since the epoch, with fraction (response cache).
  std::function<double()> now;
  double health_wait_s = 30.0;  // how long an autostart waits for /healthz
};

ClientEnv default_client_env();

// Whether a path is one of the services' administrative paths.
bool is_admin_path(std::string_view path);

class Transport {
 public:
  Transport(std::shared_ptr<config::Config> config, std::shared_ptr<net::HttpClient> session, std::string session_id,
            bool autostart, ClientEnv env, config::Origins origins = {});

  // The decoded JSON object of the answer; see the file comment.
  Json request(std::string_view method, std::string_view target, std::string_view path,
               const RequestOptions& options = {});

  std::string url(std::string_view target, std::string_view path) const;
  net::Headers headers(std::string_view target, std::string_view path, const Text& request_id = std::nullopt) const;

  const std::string& session_id() const { return session_id_; }
  bool autostart() const { return autostart_; }
  void set_autostart(bool on) { autostart_ = on; }
  const std::set<std::string>& autostart_attempted() const { return autostart_attempted_; }
  const config::Origins& origins() const { return origins_; }
  const ClientEnv& env() const { return env_; }
  // Releases the session when this transport made it (the Client decides).
  void release_session() { session_.reset(); }

 private:
  net::Response send(std::string_view method, std::string_view target, std::string_view path,
                     const RequestOptions& options, const std::string& body, const net::Headers& content) const;
  // Whether the target's address is one to send to (see the file comment).
  bool identified(std::string_view target) const;
  // The autostart step, once per target and never for an address the user
  // gave: starts the folder's services and takes what they published;
  // throws the unavailable error when it may not start or the target still
  // has no identified address.
  void start_folder_service(std::string_view target);
  void ensure_service_up(std::string_view target);
  void wait_for_health(std::string_view target, const StartWatch& watch);
  std::string unavailable(std::string_view target) const;
  Text admin_token(std::string_view target) const;
  // The refusal's message with which credential was sent, for a 401 that
  // names the header.
  std::string with_credential_note(std::string message, int status) const;

  std::shared_ptr<config::Config> config_;
  std::shared_ptr<net::HttpClient> session_;
  std::string session_id_;
  bool autostart_;
  ClientEnv env_;
  config::Origins origins_;
  std::set<std::string> autostart_attempted_;
  std::optional<std::string> start_failure_;  // why the services an autostart began ended
};

// The answer's error message: error.message, else error.code, else an error
// string; the crash-loop hint appended; else "<method> <path> failed with
// HTTP <status>".
std::string error_status_message(std::string_view method, std::string_view path, int status, const Json& body);

}  // namespace brevane::client
