/*
 * Carries one HTTP/1.1 call at a time over a non-blocking TCP socket to a loopback host and can
 * keep that socket for the next call to the same peer. A URL is first split into host, port,
 * authority and target, and the request is written out as one string. An exchange then sends it
 * and reads the answer through a single buffer, from which the head, the body and any chunk lines
 * are cut in order. One clock, started at the beginning of the call, supplies the deadline for
 * each wait, and a reconnect after a dead kept-alive socket runs on that same clock.
 */
#include "brevane/net/client/loopback_connection.h"

#include "brevane/net/wire/headers.h"
#include "brevane/text/ascii.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace brevane::net {

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait, so that an abort callback is polled about once a second.
constexpr std::chrono::milliseconds ABORT_POLL{1000};
// Upper limit of one recv; the array of this size sits on the stack in fill.
constexpr std::size_t READ_PIECE = 64 * 1024;

// Gives -1 for a character that is no hex digit, which read_chunked takes as the end of the size.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares whole list items, blanks trimmed, so "gzip, chunked" contains "chunked" but "chunkedx"
// does not.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (text::ascii_iequal(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Rounds to the nearest millisecond but never below 1, so 0.25 gives 250, while 0.0004, zero or a
// negative number gives 1.
std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(std::max(1L, static_cast<long>(std::lround(seconds * 1000.0))));
}

// When each wait of one exchange must end: the whole call within its
// time-out, or (per operation) the connect and every wait for data.
class Deadlines {
 public:
  // Keeps a reference to the limits, so they must outlive this object. The start time is taken
  // here, once per call, and a retry does not reset it.
  explicit Deadlines(const ExchangeLimits& limits) : limits_(limits), start_(Clock::now()) {}
  Clock::time_point connect() const {
    if (limits_.per_operation) return start_ + to_ms(limits_.timeout_s);
    // The shorter limit wins: with a time-out of 2 s and a connect time-out of 5 s, connecting
    // must end 2 s after the start. In per-operation mode the connect time-out is not used at all.
    return std::min(start_ + to_ms(limits_.connect_timeout_s), whole());
  }
  // In per-operation mode the deadline counts from the moment of asking, so callers must ask again
  // before each wait; a stored value would turn it into a limit on several waits together.
  // Otherwise it is the same fixed instant each time.
  Clock::time_point data() const { return limits_.per_operation ? Clock::now() + to_ms(limits_.timeout_s) : whole(); }
  long elapsed_ms() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }
  const std::function<bool()>* abort() const { return limits_.abort_requested; }

 private:
  Clock::time_point whole() const { return start_ + to_ms(limits_.timeout_s); }
  const ExchangeLimits& limits_;
  Clock::time_point start_;
};

// Polls `fd` for `events` until `until`; the events seen, 0 at the deadline.
short wait_for(int fd, short events, Clock::time_point until, const Deadlines& clock) {
  while (true) {
    // The pointer may be null and the function behind it may be empty; both mean no polling. The
    // callback runs before the deadline check, and again each time a slice of waiting ends.
    const auto abort = clock.abort();
    if (abort && *abort && (*abort)()) throw HttpClientError(HttpClientError::Kind::other, "Callback aborted");
    const auto now = Clock::now();
    if (now >= until) return 0;
    // The cast drops fractions, so with 0.4 ms left it gives 0 and poll would return at once,
    // spinning until the deadline. The extra millisecond makes it sleep just past the end instead.
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    if (abort && *abort) slice = std::min(slice, ABORT_POLL);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n > 0) return p.revents;
    // A signal that interrupts poll is no failure: the loop works out the remaining time afresh
    // and waits again.
    if (n < 0 && errno != EINTR) throw HttpClientError(HttpClientError::Kind::other, std::strerror(errno));
  }
}

// A connected socket to one address, or -1 with `error` set.
int try_connect(const std::string& host, std::uint16_t port, const Deadlines& clock, int& error) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // A colon can only occur in an IPv6 address here, since the port has already been split off.
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  // Non-blocking, so that connecting is bounded by wait_for rather than by the system's own
  // time-out. The socket stays in this mode, which is why send and fill must cope with EAGAIN.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw HttpClientError(HttpClientError::Kind::other, std::strerror(errno));
  // EINPROGRESS is the normal start of a non-blocking connect. Other errors, such as a refusal,
  // are handed back so that connect_to can try the next address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
    error = errno;
    ::close(fd);
    return -1;
  }
  // Running out of time throws instead of returning -1, so no further address is tried: the
  // deadline is shared and has passed for those too.
  if (wait_for(fd, POLLOUT, clock.connect(), clock) == 0) {
    ::close(fd);
    throw HttpClientError(HttpClientError::Kind::timeout,
                          "Connection timed out after " + std::to_string(clock.elapsed_ms()) + " milliseconds");
  }
  // The socket becomes writable when the attempt ends, whether it succeeded or failed, so only
  // SO_ERROR tells the two apart. It yields 0 for a connected socket.
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return fd;
}

// Tries IPv4 first for "localhost", then IPv6, so a service listening on just one of them is still
// found. Both attempts share the deadline counted from the start of the call.
int connect_to(const LoopbackPeer& peer, const Deadlines& clock) {
  const std::vector<std::string> hosts =
      text::ascii_iequal(peer.host, "localhost") ? std::vector<std::string>{"127.0.0.1", "::1"} : std::vector{peer.host};
  int error = 0;
  for (const auto& host : hosts) {
    const int fd = try_connect(host, peer.port, clock, error);
    if (fd >= 0) return fd;
  }
  throw HttpClientError(HttpClientError::Kind::connect,
                        "Failed to connect to " + peer.host + " port " + std::to_string(peer.port) + " after " +
                            std::to_string(clock.elapsed_ms()) + " ms: Couldn't connect to server");
}

// The request as libcurl writes it: its own headers first unless the caller
// gives them, the caller's (an empty value drops the header), then the
// body's length (none when the caller asked for chunked coding, which the
// body then gets) and, for a body of no declared type, the form type.
std::string request_text(const LoopbackPeer& peer, std::string_view method, const Headers& headers,
                         std::string_view body, const std::string& user_agent) {
  // A GET with an empty body gets neither a length nor a type, while a POST with an empty body
  // still announces Content-Length: 0.
  const bool with_body = method != "HEAD" && (method != "GET" || !body.empty());
  const auto coding = headers.get("Transfer-Encoding");
  const bool chunked = with_body && coding && has_token(*coding, "chunked");
  std::string out;
  out.reserve(256 + body.size());
  out.append(method).append(" ").append(peer.target).append(" HTTP/1.1\r\n");
  // The test is for presence, not for a value: a caller's Host with an empty value suppresses this
  // default, and the loop below then leaves the header out altogether. User-Agent and Accept work
  // the same way.
  if (!headers.contains("Host")) out.append("Host: ").append(peer.authority).append("\r\n");
  if (!user_agent.empty() && !headers.contains("User-Agent")) out.append("User-Agent: ").append(user_agent).append("\r\n");
  if (!headers.contains("Accept")) out.append("Accept: */*\r\n");
  for (const auto& [name, value] : headers) {
    if (!value.empty()) out.append(name).append(": ").append(value).append("\r\n");
  }
  if (with_body && !chunked) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (with_body && !headers.contains("Content-Type")) out.append("Content-Type: application/x-www-form-urlencoded\r\n");
  out.append("\r\n");
  if (!chunked) return out.append(body);
  // The whole body goes out as one chunk, its size in hex: 26 bytes are announced as "1a". An
  // empty body must skip this step, because a chunk of size 0 is the end mark, which is written
  // below in either case.
  if (!body.empty()) {
    // Room for the 16 hex digits of a 64-bit size, CR LF and the closing zero byte, 19 in all.
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    out.append(size).append(body).append("\r\n");
  }
  return out.append("0\r\n\r\n");
}

}  // namespace

std::optional<LoopbackPeer> loopback_peer(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !text::ascii_iequal(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  // The authority ends at the first of these characters, or at the end of the URL when there is
  // none.
  const std::size_t end = std::min(url.find_first_of("/?#"), url.size());
  const std::string_view authority = url.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  LoopbackPeer peer;
  peer.authority = std::string(authority);
  std::string_view rest;
  // An IPv6 host needs its brackets, as its own colons would otherwise be taken for the start of
  // the port. For "[::1]:8080" the host is "::1" and the rest is ":8080".
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    peer.host = std::string(authority.substr(1, close - 1));
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    peer.host = std::string(authority.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    // The rest must be a colon and one to five digits. This also keeps the sum below at 99999 or
    // less, so it cannot overflow before the range check.
    if (rest.size() < 2 || rest.size() > 6 || rest[0] != ':') return std::nullopt;
    unsigned port = 0;
    for (const char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    peer.port = static_cast<std::uint16_t>(port);
  }
  if (!text::ascii_iequal(peer.host, "127.0.0.1") && !text::ascii_iequal(peer.host, "localhost") && peer.host != "::1") return std::nullopt;
  std::string_view target = url.substr(end);
  // The fragment is never sent to a server.
  target = target.substr(0, target.find('#'));
  peer.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return peer;
}

// One request and answer on an open socket.
class LoopbackConnection::Exchange {
 public:
  // Made afresh for each attempt, so the buffer, the byte count and the half-built response start
  // empty. The clock is held by reference and must outlive the exchange.
  Exchange(int fd, const Deadlines& clock, bool head_request, const BodySink* sink)
      : fd_(fd), clock_(clock), head_request_(head_request), sink_(sink) {}

  // Writes the request; stops early when the peer answers before the end.
  void send(const std::string& request) {
    std::size_t sent = 0;
    // The socket may take only part of the request at a time, so the loop goes on from what has
    // been sent.
    while (sent < request.size()) {
      // Watches for input as well, because a peer that refuses a large body may answer and stop
      // reading, and waiting for write space alone would then last until the deadline.
      const short seen = wait_for(fd_, POLLOUT | POLLIN, clock_.data(), clock_);
      if (seen == 0) throw timed_out();
      if (seen & POLLIN) return;  // an early answer (a refusal) or the close of a stale connection
      // MSG_NOSIGNAL turns a write to a closed connection into an error code; without it SIGPIPE
      // would by default end the process.
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        // With nothing sent, the request can be repeated on a new socket. After a partial write it
        // is left to receive to find an answer or the end of the connection.
        if (sent == 0) throw Stale{};
        return;  // the answer, if one came, is read next
      }
    }
  }

  // The final answer; `keep_alive` tells whether the socket can serve again.
  Response receive(bool& keep_alive) {
    // Statuses 100 to 199 are interim answers, and the next head is read after them. It may
    // already be in the buffer, since parse_head removes only its own bytes.
    while (true) {
      parse_head(read_head());
      if (response_.status >= 200 || response_.status < 100) break;
      response_.headers = Headers{};  // an interim answer
    }
    read_body(keep_alive);
    return std::move(response_);
  }

  // Thrown only while no byte of an answer has arrived, so the sink has seen nothing when exchange
  // starts over.
  struct Stale {};  // nothing came back: the kept-alive socket had gone

 private:
  HttpClientError timed_out() const {
    return HttpClientError(HttpClientError::Kind::timeout, "Operation timed out after " +
                                                               std::to_string(clock_.elapsed_ms()) + " milliseconds with " +
                                                               std::to_string(received_) + " bytes received");
  }

  // Appends what arrives next; false at the end of the connection.
  bool fill() {
    char piece[READ_PIECE];
    while (true) {
      // The deadline is asked for on each pass, so in per-operation mode every wait gets the full
      // time-out.
      if (wait_for(fd_, POLLIN, clock_.data(), clock_) == 0) throw timed_out();
      const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n > 0) {
        buffer_.append(piece, static_cast<std::size_t>(n));
        received_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) return false;
      // Readiness reported by poll is no promise that recv has data, so EAGAIN leads back to
      // waiting.
      if (errno == EINTR || errno == EAGAIN) continue;
      // A reset before the first byte is treated like a silent close: both point to a socket the
      // peer had given up.
      if (received_ == 0 && errno == ECONNRESET) throw Stale{};
      throw HttpClientError(HttpClientError::Kind::broken, std::string("Recv failure: ") + std::strerror(errno));
    }
  }

  // Returns the length of the head including its blank line, filling the buffer until that line is
  // there. Body bytes that arrived together with the head stay in the buffer behind it.
  std::size_t read_head() {
    while (true) {
      std::size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) return end + 4;
      end = buffer_.find("\n\n");
      if (end != std::string::npos) return end + 2;
      if (!fill()) {
        if (received_ == 0) throw Stale{};
        throw HttpClientError(HttpClientError::Kind::broken, "Empty reply from server");
      }
    }
  }

  void parse_head(std::size_t head_end) {
    std::string_view head(buffer_.data(), head_end);
    bool first = true;
    while (!head.empty()) {
      const std::size_t lf = head.find('\n');
      std::string_view line = head.substr(0, lf);
      head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (first) {
        parse_status(line);
        first = false;
      } else {
        // The closing blank line also comes through here; add_header ignores it as it has no
        // colon.
        add_header(line);
      }
    }
    // Must come last, as the views above point into the buffer.
    buffer_.erase(0, head_end);
  }

  // "Name: value" with the blanks before the value dropped, as libcurl hands it on.
  void add_header(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    response_.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }

  // Expects the form "HTTP/1.1 200", at least 12 characters with the space at index 8 and three
  // digits after it. "HTTP/2 200" fails this check. The digits are verified before std::stoi,
  // which therefore cannot throw.
  void parse_status(std::string_view line) {
    const bool valid = line.size() >= 12 && line.substr(0, 5) == "HTTP/" && line[8] == ' ' &&
                       std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; });
    if (!valid) throw HttpClientError(HttpClientError::Kind::other, "Unsupported HTTP version in response");
    http_1_1_ = line.substr(5, 3) == "1.1";
    response_.status = std::stoi(std::string(line.substr(9, 3)));
  }

  void read_body(bool& keep_alive) {
    const auto connection = response_.headers.get("Connection");
    // An HTTP/1.1 connection persists unless "close" is listed; an older version must list
    // "keep-alive" to persist.
    keep_alive = connection ? (!has_token(*connection, "close") && (http_1_1_ || has_token(*connection, "keep-alive")))
                            : http_1_1_;
    const auto encoding = response_.headers.get("Transfer-Encoding");
    const auto length = response_.headers.get("Content-Length");
    // These answers have no body even if they carry a Content-Length, as one to HEAD usually does.
    // Waiting for those bytes would hang until the time-out, so this test comes before the framing
    // headers.
    if (head_request_ || response_.status == 204 || response_.status == 304) {
      deliver_all(0);
    } else if (encoding && has_token(*encoding, "chunked")) {
      read_chunked();
    } else if (length) {
      deliver_all(parse_length(*length));
    } else {
      while (fill()) deliver(buffer_.size());
      // Hands on body bytes that came with the head when the peer closed without sending more.
      // After a successful fill the buffer is already empty and this does nothing.
      deliver(buffer_.size());
      // Here the end of the connection marks the end of the body, so the socket is used up.
      keep_alive = false;
    }
    if (!buffer_.empty()) keep_alive = false;  // bytes past the answer: nothing to reuse safely
  }

  static std::size_t parse_length(const std::string& text) {
    std::size_t n = 0;
    if (text.empty()) throw HttpClientError(HttpClientError::Kind::other, "Invalid Content-Length: " + text);
    for (const char c : text) {
      if (c < '0' || c > '9') throw HttpClientError(HttpClientError::Kind::other, "Invalid Content-Length: " + text);
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  }

  // Passes on `count` bytes from the front of the buffer.
  void deliver(std::size_t count) {
    // Spares the sink empty pieces.
    if (count == 0) return;
    const std::string_view piece(buffer_.data(), count);
    if (sink_ != nullptr) {
      (*sink_)(response_, piece);
    } else {
      response_.body.append(piece);
    }
    // Only after the piece has been used, since it is a view into this buffer.
    buffer_.erase(0, count);
  }

  // Passes on exactly `count` bytes as they arrive.
  void deliver_all(std::size_t count) {
    // Takes no more than asked for, so bytes beyond the count stay buffered for the next chunk
    // line. A body of 100000 bytes arriving as 65536 and 34464 is passed on in those two pieces.
    while (count > 0) {
      if (buffer_.empty() && !fill()) {
        throw HttpClientError(HttpClientError::Kind::other,
                              "transfer closed with " + std::to_string(count) + " bytes remaining to read");
      }
      const std::size_t take = std::min(count, buffer_.size());
      deliver(take);
      count -= take;
    }
  }

  // Returns a view of line_, valid only until the next call overwrites it. The line end, LF or CR
  // LF, is removed.
  std::string_view read_line() {
    std::size_t lf;
    while ((lf = buffer_.find('\n')) == std::string::npos) {
      if (!fill()) throw HttpClientError(HttpClientError::Kind::other, "transfer closed with outstanding read data remaining");
    }
    line_.assign(buffer_, 0, lf);
    buffer_.erase(0, lf + 1);
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return line_;
  }

  void read_chunked() {
    while (true) {
      const std::string_view line = read_line();
      std::size_t size = 0, digits = 0;
      for (const char c : line) {
        const int value = hex_value(c);
        // Stops at the first character that is no hex digit, so a chunk extension is skipped:
        // "1a;name=x" gives 26.
        if (value < 0) break;
        size = size * 16 + static_cast<std::size_t>(value);
        ++digits;
      }
      // Tells a line without any size from a real "0", which ends the body; both would leave size
      // at 0.
      if (digits == 0) throw HttpClientError(HttpClientError::Kind::broken, "Malformed encoding found in chunked-encoding");
      if (size == 0) break;
      deliver_all(size);
      read_line();  // the chunk's CR LF
    }
    // Trailer fields join the response headers, so a sink, called earlier with the head, has not
    // seen them. Reading up to the blank line also leaves the socket at the end of this answer.
    for (std::string_view line = read_line(); !line.empty(); line = read_line()) add_header(line);  // trailer fields
  }

  int fd_;
  const Deadlines& clock_;
  bool head_request_;
  const BodySink* sink_;
  Response response_{};
  std::string buffer_{};
  std::string line_{};
  // Counts head and body bytes alike. Zero means the peer never answered, which separates a stale
  // socket from a broken one.
  std::size_t received_ = 0;
  bool http_1_1_ = true;
};

LoopbackConnection::~LoopbackConnection() { close(); }

void LoopbackConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as gone, so a second close does nothing and the next exchange connects anew.
  fd_ = -1;
}

Response LoopbackConnection::exchange(const LoopbackPeer& peer, std::string_view method, const std::string& url,
                                      const Headers& headers, std::string_view body, const ExchangeLimits& limits,
                                      const BodySink* sink) {
  // Built once, as a second attempt sends the same text.
  const std::string request = request_text(peer, method, headers, body, limits.user_agent);
  const std::string key = peer.host + " " + std::to_string(peer.port);
  const Deadlines clock(limits);
  struct CloseUnlessKept {
    LoopbackConnection& connection;
    bool keep = false;
    ~CloseUnlessKept() {
      if (!keep) connection.close();
    }
  };
  try {
    // Runs at most twice. A stale socket is closed before the second pass, which therefore
    // connects anew.
    for (int attempt = 0;; ++attempt) {
      const bool reused = fd_ >= 0 && peer_key_ == key;
      if (!reused) {
        close();
        fd_ = connect_to(peer, clock);
        peer_key_ = key;
      }
      CloseUnlessKept guard{*this};
      try {
        Exchange exchange(fd_, clock, method == "HEAD", sink);
        exchange.send(request);
        Response response = exchange.receive(guard.keep);
        return response;
      } catch (const Exchange::Stale&) {
        // A kept-alive socket the service had closed is tried once anew.
        if (!reused || attempt > 0) throw HttpClientError(HttpClientError::Kind::broken, "Empty reply from server");
      }
    }
  } catch (const HttpClientError& error) {
    // Puts the method and URL in front of the message and keeps the kind, which callers can test.
    // Exceptions of other types, such as one from the sink, pass through unchanged.
    throw HttpClientError(error.kind(), std::string(method) + " " + url + ": " + error.what());
  }
}

}  // namespace brevane::net
