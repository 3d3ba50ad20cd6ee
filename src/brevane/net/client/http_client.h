// A small HTTP/1.1 client for calls between the local services and to the
// model server: a time-out on every call, redirects not followed unless
// asked, TCP_NODELAY and TCP keep-alive on, connections reused. Plain-http
// calls to a loopback host go over the project's own loopback connection;
// any other call (https, other hosts, redirects followed) over libcurl,
// which is loaded with the first such call.
//
//   HttpClient client({.timeout_s = 8.0});
//   Response r = client.post_json("http://127.0.0.1:8765/v1/introspect", {{"interface", "IPart7"}},
//                                 {{"X-Runner-Token", token}});
//   if (r.status == 200) use(r.json());
//
// Any HTTP status is an answer; only transport failures throw
// HttpClientError. Loopback addresses never go through a proxy. One client
// holds one connection cache: not safe to share between threads, make one per
// thread.
#pragma once

#include "brevane/net/wire/response.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brevane::net {

class LoopbackConnection;

struct HttpClientOptions {
  double timeout_s = 30.0;         // whole call, unless a call gives its own
  double connect_timeout_s = 5.0;  // connection set-up
  bool follow_redirects = false;
  long max_redirects = 5;          // when following
  std::string user_agent{};        // "" sends no User-Agent
  // Protocols a redirect may lead to ("https" keeps a secure download secure).
  std::string redirect_protocols = "http,https";
  // Set: the time-out bounds connecting and each wait for data (a transfer
  // that moves no byte for that long fails), not the whole call.
  bool per_operation_timeout = false;
  // Loopback peers never use a proxy; others use the environment's proxy
  // settings only when this is on.
  bool use_environment_proxy = false;
  // Polled about once a second and with every received piece during a
  // transfer; true ends it with an HttpClientError. Empty: never polled.
  std::function<bool()> abort_requested{};
};

// Receives the final answer's body in pieces as they arrive, with the answer's
// status and headers (its body left empty).
using BodySink = std::function<void(const Response& head, std::string_view chunk)>;

class HttpClientError : public std::runtime_error {
 public:
  enum class Kind {
    timeout,  // the time-out passed first
    connect,  // the host could not be resolved or reached
    broken,   // connected, but the connection closed or failed before a whole answer
    other,    // any other transport failure
  };
  HttpClientError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `url` must be complete and percent-encoded (see url.h). Response headers
  // are those of the final answer. `timeout_s` overrides the client's.
  Response request(std::string_view method, const std::string& url, const Headers& headers = {},
                   std::string_view body = {}, std::optional<double> timeout_s = std::nullopt);
  Response get(const std::string& url, const Headers& headers = {}, std::optional<double> timeout_s = std::nullopt);
  Response post(const std::string& url, std::string_view body, const Headers& headers = {},
                std::optional<double> timeout_s = std::nullopt);
  // Body written by json_body_text; adds Content-Type application/json
  // unless `headers` has a Content-Type.
  Response post_json(const std::string& url, const ordered_json& body, const Headers& headers = {},
                     std::optional<double> timeout_s = std::nullopt);
  // GET whose body goes to `sink` instead of the answer; the answer comes
  // back without a body. An exception from the sink ends the transfer and
  // propagates.
  Response get_streaming(const std::string& url, const BodySink& sink, const Headers& headers = {},
                         std::optional<double> timeout_s = std::nullopt);

 private:
  Response perform(std::string_view method, const std::string& url, const Headers& headers, std::string_view body,
                   std::optional<double> timeout_s, const BodySink* sink);

  Response perform_with_curl(std::string_view method, const std::string& url, const Headers& headers,
                             std::string_view body, double timeout_s, const BodySink* sink);

  HttpClientOptions options_;
  std::unique_ptr<LoopbackConnection> loopback_;
  void* curl_ = nullptr;  // CURL*, made with the first call that needs it
};

}  // namespace brevane::net
