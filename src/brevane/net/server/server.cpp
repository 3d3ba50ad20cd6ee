/*
 * Serves an App over HTTP: the HeadGate vets each connection's first head and passes the socket to
 * libmicrohttpd, whose loop threads call back into Server::Context. A request lives in a
 * PendingRequest that on_uri creates, on_request fills and answers over several calls, and
 * on_completed frees. Blocking routes run on the worker pool while their connection is suspended.
 * stop() takes these parts down in a fixed order, and StopSignals turns SIGINT and SIGTERM into
 * that stop.
 */
#include "brevane/net/server/server.h"

#include "brevane/net/app/loopback_guard.h"
#include "brevane/net/server/head_gate.h"
#include "brevane/net/server/later_heads.h"
#include "brevane/net/server/worker_pool.h"
#include "brevane/runtime/shared_library.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// How long a stop waits, after the overdue hook ended what was in flight,
// for those requests' answers to be written.
constexpr std::chrono::milliseconds OVERDUE_ANSWER_WAIT{3000};

// libmicrohttpd, loaded with the first server rather than at every start
// of the runtime: only the services serve HTTP.
struct MhdApi {
  runtime::SharedLibrary mhd{"libmicrohttpd.so.12"};
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_add_connection);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_add_response_header);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_create_response_from_buffer);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_destroy_response);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_get_connection_info);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_get_connection_values);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_lookup_connection_value);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_queue_response);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_resume_connection);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_start_daemon);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_stop_daemon);
  BREVANE_LIBRARY_FUNCTION(mhd, MHD_suspend_connection);
};

const MhdApi& mhd() { return brevane::runtime::loaded<MhdApi>(); }

// State of one request between the daemon's calls, owned through *con_cls.
struct PendingRequest {
  std::string target;
  // Set at the first on_request call, the one begin() handles.
  bool started = false;
  // An answer is queued or already written to the socket; whatever is still uploaded is then
  // ignored.
  bool responded = false;
  // The body is over the limit: it is not kept, the app gets a request marked as withheld, and the
  // connection closes after the answer.
  bool withheld = false;
  bool close_after = false;
  std::uint64_t discarded = 0;  // bytes of a withheld body read past the limit
  Headers headers{};
  std::string body{};
  std::optional<Response> answer{};  // ready to send (set by a worker for blocking routes)
  std::vector<std::function<void()>> background{};
};

std::optional<std::uint64_t> declared_length(MHD_Connection* connection) {
  const char* value = mhd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::uint64_t n = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    // Saturates instead of wrapping. The bound is 1844674407370955160, the largest value that can
    // take any further digit: times ten plus 9 it still fits in 64 bits.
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

// Why a request's Host and Origin headers make it unanswerable, if they do:
// HTTP/1.1 needs exactly one Host, and no version allows two of either (the
// services' checks of them would read only the first).
std::optional<std::string> host_origin_refusal(std::string_view version, const Headers& headers) {
  // Repeats are refused for any version; a missing Host is refused for HTTP/1.1 alone.
  if (auto reason = repeated_host_or_origin(headers)) return reason;
  if (!headers.contains("Host") && version == MHD_HTTP_VERSION_1_1) return "missing Host header";
  return std::nullopt;
}

// The whole HTTP/1.1 answer, for a connection closed right after it.
std::string raw_answer(const Response& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    std::string(reason_phrase(response.status)) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    // Both are written below to match the actual body and the coming close; a second copy from the
    // app could contradict them.
    if (header_name_equal(name, "Content-Length") || header_name_equal(name, "Connection")) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + response.body;
}

// The gate's head limits; the later requests of a kept-alive connection are
// held to them too.
HeadLimits head_limits(const ServerLimits& limits) {
  const std::size_t head = limits.connection_memory_bytes;
  // A limit of 65536 leaves 64512 for the target; a small one of 1000 gives 500, because at most
  // half is held back.
  return {head, head - std::min<std::size_t>(head / 2, 1024)};
}

std::size_t head_size(const std::string& target, const Headers& headers) {
  // An estimate from the parsed parts: "/" with the single header Host: x counts 1 + 16 + 4 + 1 +
  // 4 = 26.
  std::size_t size = target.size() + 16;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  return size;
}

// One loop per processor the process may run on (its affinity mask, which a
// pinned service narrows), not per processor of the machine.
unsigned loop_thread_count(unsigned configured) {
  if (configured != 0) return configured;
  cpu_set_t usable;
  CPU_ZERO(&usable);
  // If the mask cannot be read, the count below serves instead; it may be 0 when unknown, hence
  // the minimum of 1.
  if (::sched_getaffinity(0, sizeof usable, &usable) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&usable)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// What the library's callbacks reach through their `cls` pointer. It must stay at one address from
// MHD_start_daemon until MHD_stop_daemon has returned.
struct Server::Context {
  const App& app;
  ServerLimits limits;
  WorkerPool workers;
  std::atomic<bool> draining{false};
  // Counted up in on_uri and down in on_completed, so it covers requests whose headers or body are
  // still arriving.
  std::atomic<std::size_t> in_flight{0};
  std::mutex flight_mutex{};  // for the drain's wait only
  std::condition_variable flight_cv{};
  LaterHeadWatch later_heads;
  MHD_Daemon* daemon = nullptr;
  std::unique_ptr<HeadGate> gate{};

  // A kept-alive connection gets the idle time plus the head time for its next head: 30 s and 10 s
  // would make 40 s.
  Context(const App& app, ServerLimits limits)
      : app(app),
        limits(limits),
        workers(limits.worker_threads),
        later_heads(std::chrono::seconds(limits.connection_timeout_s + limits.head_timeout_s)) {}

  // Moves the headers and body out of `pending`, so it can serve only once per request.
  Request make_request(const char* method, PendingRequest& pending) {
    Request request = Request::make(method, pending.target, std::move(pending.headers));
    if (pending.withheld) {
      request.withhold_body();
    } else {
      request.set_body(std::move(pending.body));
    }
    return request;
  }

  MHD_Result queue(MHD_Connection* connection, PendingRequest& pending) {
    Response response = std::move(*pending.answer);
    // Cleared so that a later on_request call does not queue the answer a second time.
    pending.answer.reset();
    // The library has to copy the body because `response` is gone when this function returns,
    // before the answer is sent.
    MHD_Response* out = mhd().MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                                        MHD_RESPMEM_MUST_COPY);
    if (out == nullptr) return MHD_NO;
    for (const auto& [name, value] : response.headers) {
      // The library derives the length from the buffer it was given.
      if (header_name_equal(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) continue;
      if (mhd().MHD_add_response_header(out, name.c_str(), value.c_str()) != MHD_YES) {
        std::cerr << app.title() << ": dropped response header " << name << std::endl;
      }
    }
    // The rest of a withheld or refused request's body may still be on its way, so the connection
    // is not reused for another request. While draining, closing keeps clients from sending more.
    if (pending.withheld || pending.close_after || draining) {
      mhd().MHD_add_response_header(out, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_Result queued = mhd().MHD_queue_response(connection, static_cast<unsigned>(response.status), out);
    // Gives up this function's own reference; the library holds another for a queued response
    // until it is sent.
    mhd().MHD_destroy_response(out);
    pending.responded = true;
    pending.body.clear();
    // Held until on_completed, so these tasks start only when the request is over.
    pending.background = std::move(response.background);
    return queued;
  }

  // Answers on the loop thread without asking app.blocking(); begin() uses it when the declared
  // length alone is over the limit.
  MHD_Result respond(MHD_Connection* connection, const char* method, PendingRequest& pending) {
    Request request = make_request(method, pending);
    pending.answer = app.handle(request);
    return queue(connection, pending);
  }

  MHD_Result refuse(MHD_Connection* connection, const char* method, PendingRequest& pending, int status,
                    const std::string& message) {
    Request request = make_request(method, pending);
    // begin() refuses before the body is read, so the connection cannot simply go on to a next
    // request.
    pending.close_after = true;
    pending.answer = app.handle_failure(request, HttpError(status, message));
    return queue(connection, pending);
  }

  // The request is whole: answered here, or on a worker for a blocking route.
  MHD_Result dispatch(MHD_Connection* connection, const char* method, PendingRequest& pending) {
    Request request = make_request(method, pending);
    if (!app.blocking(request.method, request.path)) {
      pending.answer = app.handle(request);
      return queue(connection, pending);
    }
    // Suspended before the job is submitted: a fast worker could otherwise resume the connection
    // before it was suspended.
    mhd().MHD_suspend_connection(connection);
    // The reference to `pending` stays valid because on_completed frees it, and the library leaves
    // a suspended connection alone until it is resumed.
    workers.submit([this, connection, &pending, request = std::move(request)]() mutable {
      pending.answer = app.handle(request);
      // The answer has to be in place by now: resuming makes the library call on_request again,
      // which finds and queues it.
      mhd().MHD_resume_connection(connection);
    });
    return MHD_YES;
  }

  MHD_Result receive(MHD_Connection* connection, const char* method, PendingRequest& pending, const char* data,
                     std::size_t size) {
    const std::uint64_t limit = limits.max_body_bytes;
    // A body of exactly the limit is still kept. With a limit of 100, pieces of 60 and 50 bytes
    // would reach 110: the 60 stored bytes are dropped and the count starts from them.
    if (!pending.withheld && pending.body.size() + size > limit) {
      pending.withheld = true;
      pending.discarded = pending.body.size();
      pending.body.clear();
      pending.body.shrink_to_fit();
    }
    if (!pending.withheld) {
      pending.body.append(data, size);
      return MHD_YES;
    }
    // A chunked body cannot be answered through the library before it ends;
    // one that runs on far past the limit is answered on the socket itself
    // and its connection closed.
    pending.discarded += size;
    // In that example the count is now 110 and reading goes on. A body that ends by 200 is
    // dispatched as a withheld one; past 200 it is answered on the socket.
    if (pending.discarded <= 2 * limit) return MHD_YES;
    answer_and_close(connection, method, pending);
    // MHD_NO makes the library close the connection.
    return MHD_NO;
  }

  void answer_and_close(MHD_Connection* connection, const char* method, PendingRequest& pending) {
    Request request = make_request(method, pending);
    const std::string answer = raw_answer(app.handle(request));
    pending.responded = true;
    // The answer bypasses the library, so its descriptor is borrowed. It remains the library's to
    // close; only the sending side is shut here, after the answer.
    const MHD_ConnectionInfo* info = mhd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    (void)!::send(info->connect_fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(info->connect_fd, SHUT_WR);
  }

  MHD_Result begin(MHD_Connection* connection, const char* method, const char* version, PendingRequest& pending) {
    pending.started = true;
    // The library makes this call once the head is whole, so the wait for it ends here. On a
    // connection's first request there is no entry yet and nothing happens.
    later_heads.arrived(connection);
    mhd().MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &pending.headers);
    const HeadLimits heads = head_limits(limits);
    if (pending.target.size() > heads.max_target_bytes) {
      // The overlong target does not reach the app; the failure is answered as if for "/".
      pending.target = "/";
      return refuse(connection, method, pending, 414, "request target too long");
    }
    if (head_size(pending.target, pending.headers) > heads.max_head_bytes) {
      return refuse(connection, method, pending, 431, "request header fields too large");
    }
    if (auto reason = host_origin_refusal(version, pending.headers)) return refuse(connection, method, pending, 400, *reason);
    auto declared = declared_length(connection);
    // A declared length over the limit is answered before any of the body is read, while an equal
    // one is let through. A chunked body declares none and is measured in receive().
    if (declared && *declared > limits.max_body_bytes) {
      pending.withheld = true;
      return respond(connection, method, pending);
    }
    return MHD_YES;
  }

  // Runs on the gate's thread, for connections the library never gets. Where the verdict has no
  // method or target, GET and "/" stand in.
  std::string refusal(const HeadVerdict& verdict) {
    Request request = Request::make(verdict.method.empty() ? "GET" : verdict.method,
                                    verdict.target.empty() ? "/" : verdict.target);
    return raw_answer(app.handle_failure(request, HttpError(verdict.status, verdict.message)));
  }

  static void* on_uri(void* cls, const char* uri, MHD_Connection*) {
    ++static_cast<Context*>(cls)->in_flight;
    // The library stores this pointer in *con_cls for the calls that follow; on_completed takes it
    // back and frees it.
    return new PendingRequest{uri};
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode code) {
    auto* self = static_cast<Context*>(cls);
    std::unique_ptr<PendingRequest> pending(static_cast<PendingRequest*>(*con_cls));
    *con_cls = nullptr;
    if (!pending) return;
    // Only after a properly finished answer can another request follow, so only then does the
    // clock for the next head start.
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
      const MHD_ConnectionInfo* info = mhd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) self->later_heads.waiting(connection, info->connect_fd);
    }
    run_background_tasks(pending->background, self->app.title());
    // Freed before the count drops, so a drain that sees zero finds no request state left.
    pending.reset();
    if (--self->in_flight == 0 && self->draining) {
      // Taking the mutex keeps the notice from falling between drain()'s test of the count and its
      // sleep. A request that ends before `draining` is set needs no notice, because drain() then
      // sees the lower count itself.
      std::lock_guard lock(self->flight_mutex);
      self->flight_cv.notify_all();
    }
  }

  static void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Context*>(cls);
    if (code != MHD_CONNECTION_NOTIFY_CLOSED) return;
    self->later_heads.closed(connection);  // before the library closes its socket
    // The gate counted this connection when handing it over; the close gives the slot back.
    if (self->gate) self->gate->released();
  }

  // Called several times per request: first with the headers alone, then for the pieces of a body,
  // then with size 0 at the end, and once more after a worker has resumed the connection.
  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char*, const char* method,
                               const char* version, const char* upload_data, size_t* upload_data_size,
                               void** con_cls) {
    auto* self = static_cast<Context*>(cls);
    auto* pending = static_cast<PendingRequest*>(*con_cls);
    if (pending == nullptr) return MHD_NO;  // the URI callback always runs first
    // Tested ahead of the other states: after a resume the size is 0 as well, and falling through
    // would dispatch the request a second time.
    if (pending->answer) return self->queue(connection, *pending);
    if (pending->responded) {
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (!pending->started) return self->begin(connection, method, version, *pending);
    if (*upload_data_size > 0) {
      // Zeroing the size tells the library that the piece is consumed; otherwise it would offer
      // the same bytes again.
      const std::size_t size = *upload_data_size;
      *upload_data_size = 0;
      return self->receive(connection, method, *pending, upload_data, size);
    }
    return self->dispatch(connection, method, *pending);
  }

  // True when every request in flight was answered within `limit`.
  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(flight_mutex);
    // The count is tested before sleeping, so an idle server returns at once.
    return flight_cv.wait_for(lock, limit, [this] { return in_flight.load() == 0; });
  }
};

// --- ListenSocket ----------------------------------------------------------------

ListenSocket ListenSocket::bind_tcp4(const std::string& host, std::uint16_t port, int backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // A dotted address needs no resolver; for a name, the first IPv4 address found is used.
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
  // From here the descriptor has an owner, so the throws below close it.
  ListenSocket owned(fd, port);
  int one = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw std::system_error(errno, std::generic_category(), "setsockopt(SO_REUSEADDR)");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind " + host + ":" + std::to_string(port));
  }
  if (::listen(fd, backlog) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // With port 0 the kernel chooses one, so the real port is read back.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) owned.port_ = ntohs(bound.sin_port);
  return owned;
}

// -1 marks the source as empty, so its destructor leaves the descriptor alone.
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
  if (context_) throw std::logic_error("server already started");
  // Comes before the gate starts, so no request reaches the app until its startup has returned.
  app_.startup();
  auto context = std::make_unique<Context>(app_, limits_);
  // The gate is the only source of connections, hence no listen socket here. dispatch() depends on
  // suspend and resume being allowed.
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                         MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC | MHD_USE_ERROR_LOG | MHD_USE_TURBO;
  // The library never reads a head the gate has not checked, so its own
  // limits only need room above the gate's.
  const std::size_t memory = 2 * limits_.connection_memory_bytes + 16384;
  // The library's connection limit lies 64 above the gate's, so that the gate's limit takes effect
  // first.
  context->daemon = mhd().MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Context::on_request, context.get(),
      MHD_OPTION_EXTERNAL_LOGGER, &log_to_stderr, nullptr,
      MHD_OPTION_THREAD_POOL_SIZE, loop_thread_count(limits_.loop_threads),
      MHD_OPTION_CONNECTION_LIMIT, limits_.connection_limit + 64,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory,
      MHD_OPTION_CONNECTION_TIMEOUT, limits_.connection_timeout_s,
      MHD_OPTION_URI_LOG_CALLBACK, &Context::on_uri, context.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &Context::on_completed, context.get(),
      MHD_OPTION_NOTIFY_CONNECTION, &Context::on_connection, context.get(),
      MHD_OPTION_END);
  if (context->daemon == nullptr) throw std::runtime_error("microhttpd daemon did not start");
  GateLimits gate_limits{limits_.connection_limit, limits_.reserved_connections,
                         std::chrono::seconds(limits_.head_timeout_s), head_limits(limits_)};
  MHD_Daemon* daemon = context->daemon;
  // Stays valid when `context` is moved below: the move changes the owner, not the object's
  // address.
  Context* raw = context.get();
  context->gate = std::make_unique<HeadGate>(
      socket.fd(), gate_limits,
      [daemon](int fd, const sockaddr* peer, socklen_t length) {
        return mhd().MHD_add_connection(daemon, fd, peer, length) == MHD_YES;
      },
      [raw](const HeadVerdict& verdict) { return raw->refusal(verdict); });
  // Started last, when the daemon and both callbacks are ready for connections.
  context->gate->start();
  context_ = std::move(context);
  port_ = socket.port();
  std::lock_guard lock(stop_mutex_);
  // Clears the request that ended an earlier run, which would make wait() return at once.
  stop_requested_ = false;
}

void Server::start(const std::string& host, std::uint16_t port) {
  own_socket_ = ListenSocket::bind_tcp4(host, port);
  try {
    start(*own_socket_);
  } catch (...) {
    // Releases the port, so that another start can bind it.
    own_socket_.reset();
    throw;
  }
}

void Server::stop() {
  if (context_) {
    // The gate goes first, so no new connection arrives while the requests in flight are waited
    // for.
    context_->gate->stop();
    // Set before drain(), because on_completed notifies only when it sees this flag. Answers
    // queued from now on also close their connection.
    context_->draining = true;
    if (!context_->drain(std::chrono::seconds(context_->limits.drain_timeout_s)) && drain_overdue_) {
      drain_overdue_();
      // The requests it ended are answered before their connections close.
      context_->drain(OVERDUE_ANSWER_WAIT);
    }
    context_->workers.stop();  // every suspended connection has resumed after this
    mhd().MHD_stop_daemon(context_->daemon);
    // The daemon closes its connections while stopping, and on_connection then calls into the
    // gate, so the gate has to outlive it.
    context_->gate.reset();
    context_.reset();
  }
  own_socket_.reset();
}

// Only raises the flag; the stop itself runs on the thread that is in wait().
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
  // Called without the lock, so request_stop() is not held up while the server drains.
  stop();
}

// --- StopSignals ------------------------------------------------------------------

namespace {

// Write end of the pipe that the live StopSignals' handler writes to; -1 when
// there is none.
std::atomic<int> g_signal_pipe_write{-1};

// Keeps to what a signal handler may do: an atomic load and a write(). errno is restored because
// the interrupted code may be about to read it.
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
  // Published before the handlers are installed, so that even a signal caught at once finds the
  // pipe.
  g_signal_pipe_write = write_fd_;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &old_int_);
  sigaction(SIGTERM, &action, &old_term_);
}

StopSignals::~StopSignals() {
  // The old handlers come back first, then the descriptor is withdrawn, and only then is the pipe
  // closed. Closing earlier could let a signal write to a closed or reused descriptor.
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  g_signal_pipe_write = -1;
  ::close(read_fd_);
  ::close(write_fd_);
}

void StopSignals::request_stop() {
  const char byte = 1;
  (void)!::write(write_fd_, &byte, 1);
}

void StopSignals::serve(Server& server) {
  // A signal caught before this call left its byte in the pipe: the watcher
  // sees it at once.
  std::thread watcher([&server, read_fd = read_fd_] {
    char byte = 0;
    // Blocks until a byte arrives; a read interrupted by a signal is tried again.
    while (::read(read_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    server.request_stop();
  });
  server.wait();
  on_stop_signal(0);  // ends the watcher when the stop came from elsewhere
  // Joined before returning because the watcher holds a reference to `server`.
  watcher.join();
}

}  // namespace brevane::net
