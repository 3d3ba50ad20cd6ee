#include "brevane/net/server/server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace brevane::net {

namespace {

// State of one request between the daemon's calls, owned through *con_cls.
struct PendingRequest {
  std::string target;
  bool started = false;
  bool responded = false;
  bool withheld = false;
  std::uint64_t discarded = 0;  // bytes of a withheld body read past the limit
  std::string body{};
  std::vector<std::function<void()>> background{};
};

std::optional<std::uint64_t> declared_length(MHD_Connection* connection) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::uint64_t n = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return n;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Headers*>(cls)->add(key, value == nullptr ? "" : value);
  return MHD_YES;
}

void log_to_stderr(void*, const char* format, va_list args) {
  std::fputs("microhttpd: ", stderr);
  std::vfprintf(stderr, format, args);
}

}  // namespace

struct Server::Context {
  const App& app;
  ServerLimits limits;

  MHD_Result respond(MHD_Connection* connection, const char* method, PendingRequest& pending) {
    Headers headers;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &headers);
    Request request = Request::make(method, pending.target, std::move(headers));
    if (pending.withheld) {
      request.withhold_body();
    } else {
      request.set_body(std::move(pending.body));
    }
    Response response = app.handle(request);

    MHD_Response* out = MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                                        MHD_RESPMEM_MUST_COPY);
    if (out == nullptr) return MHD_NO;
    for (const auto& [name, value] : response.headers) {
      if (header_name_equal(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) continue;
      if (MHD_add_response_header(out, name.c_str(), value.c_str()) != MHD_YES) {
        std::cerr << app.title() << ": dropped response header " << name << std::endl;
      }
    }
    if (pending.withheld) MHD_add_response_header(out, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), out);
    MHD_destroy_response(out);
    pending.responded = true;
    pending.body.clear();
    pending.background = std::move(response.background);
    return queued;
  }

  static void* on_uri(void*, const char* uri, MHD_Connection*) { return new PendingRequest{uri}; }

  static void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    std::unique_ptr<PendingRequest> pending(static_cast<PendingRequest*>(*con_cls));
    *con_cls = nullptr;
    if (!pending) return;
    run_background_tasks(pending->background, static_cast<Context*>(cls)->app.title());
  }

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                               const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* self = static_cast<Context*>(cls);
    auto* pending = static_cast<PendingRequest*>(*con_cls);
    if (pending == nullptr) return MHD_NO;  // the URI callback always runs first
    if (pending->responded) {
      *upload_data_size = 0;
      return MHD_YES;
    }
    const std::uint64_t limit = self->limits.max_body_bytes;
    if (!pending->started) {
      pending->started = true;
      auto declared = declared_length(connection);
      if (declared && *declared > limit) {
        pending->withheld = true;
        return self->respond(connection, method, *pending);
      }
      return MHD_YES;
    }
    if (*upload_data_size > 0) {
      if (!pending->withheld && pending->body.size() + *upload_data_size > limit) {
        pending->withheld = true;
        pending->discarded = pending->body.size();
        pending->body.clear();
        pending->body.shrink_to_fit();
      }
      if (pending->withheld) {
        // A chunked body cannot be answered before it ends; one that runs on
        // far past the limit is cut off instead of being read forever.
        pending->discarded += *upload_data_size;
        if (pending->discarded > 2 * limit) return MHD_NO;
      } else {
        pending->body.append(upload_data, *upload_data_size);
      }
      *upload_data_size = 0;
      return MHD_YES;
    }
    return self->respond(connection, method, *pending);
  }
};

// --- ListenSocket ----------------------------------------------------------------

ListenSocket ListenSocket::bind_tcp4(const std::string& host, std::uint16_t port, int backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      throw std::runtime_error("cannot resolve host " + host + ": " + gai_strerror(rc));
    }
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  ListenSocket owned(fd, port);
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw std::system_error(errno, std::generic_category(), "setsockopt(SO_REUSEADDR)");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind " + host + ":" + std::to_string(port));
  }
  if (::listen(fd, backlog) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) owned.port_ = ntohs(bound.sin_port);
  return owned;
}

ListenSocket::ListenSocket(ListenSocket&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

ListenSocket::~ListenSocket() { close(); }

void ListenSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- Server ----------------------------------------------------------------------

Server::Server(const App& app, ServerLimits limits) : app_(app), limits_(limits) {}

Server::~Server() { stop(); }

void Server::start(const ListenSocket& socket) {
  if (daemon_ != nullptr) throw std::logic_error("server already started");
  app_.startup();
  context_ = std::make_unique<Context>(Context{app_, limits_});
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL |
                         MHD_USE_ITC | MHD_USE_ERROR_LOG;
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Context::on_request, context_.get(),
      MHD_OPTION_EXTERNAL_LOGGER, &log_to_stderr, nullptr,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(socket.fd()),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits_.connection_limit),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits_.connection_memory_bytes),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits_.connection_timeout_s),
      MHD_OPTION_URI_LOG_CALLBACK, &Context::on_uri, context_.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &Context::on_completed, context_.get(),
      MHD_OPTION_END);
  if (daemon_ == nullptr) throw std::runtime_error("microhttpd daemon did not start");
  port_ = socket.port();
  std::lock_guard lock(stop_mutex_);
  stop_requested_ = false;
}

void Server::start(const std::string& host, std::uint16_t port) {
  own_socket_ = ListenSocket::bind_tcp4(host, port);
  try {
    start(*own_socket_);
  } catch (...) {
    own_socket_.reset();
    throw;
  }
}

void Server::stop() {
  if (daemon_ != nullptr) {
    MHD_quiesce_daemon(daemon_);  // the listen socket stays its owner's
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  context_.reset();
  own_socket_.reset();
}

void Server::request_stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
}

void Server::wait() {
  {
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait(lock, [this] { return stop_requested_; });
  }
  stop();
}

// --- StopSignals ------------------------------------------------------------------

namespace {

// Write end of the pipe that the live StopSignals' handler writes to; -1 when
// there is none.
std::atomic<int> g_signal_pipe_write{-1};

void on_stop_signal(int) {
  int saved = errno;
  char byte = 1;
  int fd = g_signal_pipe_write.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_signal_pipe_write = write_fd_;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &old_int_);
  sigaction(SIGTERM, &action, &old_term_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  g_signal_pipe_write = -1;
  ::close(read_fd_);
  ::close(write_fd_);
}

void StopSignals::serve(Server& server) {
  // A signal caught before this call left its byte in the pipe: the watcher
  // sees it at once.
  std::thread watcher([&server, read_fd = read_fd_] {
    char byte = 0;
    while (::read(read_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    server.request_stop();
  });
  server.wait();
  on_stop_signal(0);  // ends the watcher when the stop came from elsewhere
  watcher.join();
}

}  // namespace brevane::net
