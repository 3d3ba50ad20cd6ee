// Serves an App over HTTP/1.1 with GNU libmicrohttpd, on a listening socket
// bound beforehand (so a caller can learn the port and publish it before
// serving) or bound by the server itself.
//
//   ListenSocket socket = ListenSocket::bind_tcp4("127.0.0.1", 0);  // port 0: the OS picks
//   Server server(app, {.max_body_bytes = 3000000});
//   server.start(socket);                 // runs app.startup() first
//   publish(socket.port());
//   stop_signals.serve(server);           // SIGINT / SIGTERM -> clean stop
//
// Threading: one thread per connection (MHD_USE_THREAD_PER_CONNECTION with an
// internal polling thread for accepting). Handlers are plain blocking
// functions; each runs on its connection's own thread, so a slow handler
// never holds up another connection (a health probe answers while a script
// runs). The connection limit bounds the number of threads. Chosen over
// suspend/resume with a worker pool because a handler here is ordinary
// blocking C++ code: no hand-over between threads, no resume races, and the
// limits are the daemon's own.
//
// Body limit: a request that declares a Content-Length above max_body_bytes,
// or sends more than that without one, reaches the App without its body
// (Request::body_withheld(); reading the body throws HttpError 413); the
// declared case is answered before any of the body is read, and such a
// connection is closed after the answer.
//
// start(), stop() and wait() are for the owning thread; request_stop() may be
// called from any thread, a handler included.
#pragma once

#include <signal.h>

#include "brevane/net/app/app.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct MHD_Daemon;

namespace brevane::net {

// Sized for local services with a handful of clients each.
struct ServerLimits {
  // Concurrent connections, and so connection threads; further ones are refused.
  unsigned connection_limit = 128;
  // Per connection: the request line and headers must fit (MHD answers 431 otherwise).
  std::size_t connection_memory_bytes = 65536;
  // See "Body limit" above. Set it to the service's own body limit, so that
  // the service's guard answers from the header and nothing larger is read.
  std::uint64_t max_body_bytes = 16u << 20;
  // A connection without traffic for this long is closed (idle keep-alive);
  // a handler that runs longer is not cut off.
  unsigned connection_timeout_s = 60;
};

// A bound, listening IPv4 TCP socket; closes it when it ends. Move-only.
class ListenSocket {
 public:
  // socket(AF_INET), SO_REUSEADDR, bind(host, port), listen(backlog). `host`
  // is an IPv4 address or a name resolved to one. Throws std::system_error
  // (bind and listen failures) or std::runtime_error (unresolvable host).
  static ListenSocket bind_tcp4(const std::string& host, std::uint16_t port, int backlog = 128);

  ListenSocket(ListenSocket&& other) noexcept;
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ~ListenSocket();

  int fd() const { return fd_; }
  // The bound port (the chosen one after a request for port 0).
  std::uint16_t port() const { return port_; }
  // Closes the socket now; errors of closing are ignored.
  void close();

 private:
  ListenSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class Server {
 public:
  explicit Server(const App& app, ServerLimits limits = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the App's start-up hooks, then serves on `socket`, which stays
  // owned by the caller and must outlive the serving; stop() leaves it open.
  // A failing start-up hook's exception passes through and nothing is served.
  void start(const ListenSocket& socket);
  // Binds its own socket (bind_tcp4) and serves on it; stop() closes it.
  void start(const std::string& host, std::uint16_t port);

  bool running() const { return daemon_ != nullptr; }
  std::uint16_t port() const { return port_; }

  // Stops accepting, closes open connections and waits for the connection
  // threads to finish (a running handler is waited for). Idempotent.
  void stop();
  // Asks wait() to return; never blocks.
  void request_stop();
  // Blocks until request_stop() has been called, then stop()s.
  void wait();

 private:
  struct Context;

  const App& app_;
  ServerLimits limits_;
  std::unique_ptr<Context> context_;
  std::optional<ListenSocket> own_socket_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
};

// Catches SIGINT and SIGTERM from its construction on, so a stop signal that
// arrives while a service is still starting up is kept, not fatal; serve()
// then serves until such a signal (or another stop) and stops the server.
// Restores the previous handlers when it ends. For the launcher's main
// thread: at most one per process at a time.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void serve(Server& server);

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace brevane::net
