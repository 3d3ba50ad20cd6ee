// HTTP/1.1 to a service on this machine (127.0.0.1, ::1 or localhost) over
// a plain socket kept alive between calls, so that the clients of the local
// services never load libcurl and its libraries.
//
//   LoopbackConnection connection;
//   const std::string url = "http://127.0.0.1:8765/healthz";
//   if (auto peer = loopback_peer(url))
//     Response r = connection.exchange(*peer, "GET", url, {}, {}, limits, nullptr);
//
// It sends what libcurl sends for the same call (Host, User-Agent when set,
// Accept */*, the caller's headers, a form content type for a body without
// one) and reads an answer framed by Content-Length, chunked coding or the
// end of the connection. Failures throw HttpClientError with libcurl's kinds
// and texts. One connection serves one thread.
#pragma once

#include "brevane/net/client/http_client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevane::net {

struct LoopbackPeer {
  std::string host;       // as written in the URL, without brackets
  std::uint16_t port = 80;
  std::string authority;  // host[:port] as written, for the Host header
  std::string target;     // path and query, "/" at least
};

// The peer of a plain-http URL naming a loopback host; nullopt for any other
// URL (https, other hosts, user info, no port number where one is written).
std::optional<LoopbackPeer> loopback_peer(std::string_view url);

struct ExchangeLimits {
  double timeout_s = 30.0;
  double connect_timeout_s = 5.0;
  bool per_operation = false;  // HttpClientOptions::per_operation_timeout
  std::string user_agent{};
  const std::function<bool()>* abort_requested = nullptr;  // null or empty: never polled
};

class LoopbackConnection {
 public:
  LoopbackConnection() = default;
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // One request and its final answer (1xx answers skipped); the body goes to
  // `sink` when one is given. `url` only names the call in error texts.
  Response exchange(const LoopbackPeer& peer, std::string_view method, const std::string& url, const Headers& headers,
                    std::string_view body, const ExchangeLimits& limits, const BodySink* sink);

 private:
  class Exchange;
  void close();

  int fd_ = -1;
  std::string peer_key_{};  // host and port of the open socket
};

}  // namespace brevane::net
