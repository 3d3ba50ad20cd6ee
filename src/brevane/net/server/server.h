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
// Threading: an event loop. A gate thread accepts connections and holds
// each until its first request head is whole (see head_gate.h: connection
// limit, head deadline, reserve); libmicrohttpd then serves it on one of a
// few epoll loop threads. Handlers run on the loop thread, so they must be
// quick, except those of routes marked blocking (RouteSpec::blocking): for
// those the connection is suspended, the handler runs on a worker pool and
// the connection resumes with its answer. Background tasks of an answer run
// on the loop thread once it was sent.
//
// Refusals the server decides itself (a bad head, 414, 431, 505, a missing
// Host in HTTP/1.1, a doubled Host or Origin, a chunked body far over the
// limit) are answered through App::handle_failure, so they carry the App's
// own error format, and the connection is closed. The gate judges a
// connection's first head; later heads on a kept-alive connection are held
// to the same size, Host and Origin rules and must be whole within
// connection_timeout_s + head_timeout_s of the previous answer, while
// framing faults in them (and bad chunks after the first) are answered by
// libmicrohttpd itself.
//
// Body limit: a request that declares a Content-Length above max_body_bytes,
// or sends more than that without one, reaches the App without its body
// (Request::body_withheld(); reading the body throws HttpError 413); the
// declared case is answered before any of the body is read, a chunked one
// once it ends or runs past twice the limit, and such a connection is closed
// after the answer.
//
// Stopping: stop() stops accepting, lets the requests in flight finish and
// send their answers (for at most drain_timeout_s; then the overdue hook, if
// set, is called once so that the handlers still running can end), then
// closes every connection.
//
// start(), stop() and wait() are for the owning thread; request_stop() may be
// called from any thread, a handler included.
#pragma once

#include <signal.h>

#include <functional>

#include "brevane/net/app/app.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>


namespace brevane::net {

struct ServerLimits {
  // Open connections at once; further clients wait in the listen queue.
  unsigned connection_limit = 4096;
  // Request line and headers must fit in this (431 otherwise).
  std::size_t connection_memory_bytes = 65536;
  // See "Body limit" above. Set it to the service's own body limit, so that
  // the service's guard answers from the header and nothing larger is read.
  std::uint64_t max_body_bytes = 16u << 20;
  // A connection without traffic for this long is closed (idle keep-alive);
  // a handler that runs longer is not cut off.
  unsigned connection_timeout_s = 60;
  // The first request head must arrive whole within this of connecting (a
  // later one within connection_timeout_s + this of the previous answer).
  unsigned head_timeout_s = 10;
  // Slots that connections still sending their first head cannot take.
  unsigned reserved_connections = 32;
  // Epoll loop threads (0: one per processor the process may run on) and
  // workers for blocking routes.
  unsigned loop_threads = 0;
  unsigned worker_threads = 16;
  // How long stop() waits for the requests in flight.
  unsigned drain_timeout_s = 10;
};

// A bound, listening IPv4 TCP socket; closes it when it ends. Move-only.
class ListenSocket {
 public:
  // socket(AF_INET), SO_REUSEADDR, bind(host, port), listen(backlog). `host`
  // is an IPv4 address or a name resolved to one. Throws std::system_error
  // (bind and listen failures) or std::runtime_error (unresolvable host).
  static ListenSocket bind_tcp4(const std::string& host, std::uint16_t port, int backlog = 4096);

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

  bool running() const { return context_ != nullptr; }
  std::uint16_t port() const { return port_; }

  // Stops accepting, waits (bounded) for the requests in flight to be
  // answered, then closes every connection; a running handler is waited
  // for. Idempotent.
  void stop();
  // Asks wait() to return; never blocks.
  void request_stop();
  // Called by stop() when the requests in flight outlast the drain time;
  // set before start().
  void on_drain_overdue(std::function<void()> hook) { drain_overdue_ = std::move(hook); }
  // Blocks until request_stop() has been called, then stop()s.
  void wait();

 private:
  struct Context;

  const App& app_;
  ServerLimits limits_;
  std::unique_ptr<Context> context_;
  std::optional<ListenSocket> own_socket_;
  std::uint16_t port_ = 0;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::function<void()> drain_overdue_;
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
  // Ends serve() as a stop signal would; safe from any thread.
  void request_stop();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace brevane::net
