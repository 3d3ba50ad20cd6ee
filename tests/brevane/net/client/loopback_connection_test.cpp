#include "brevane/net/client/loopback_connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevane::net {
namespace {

// A server on 127.0.0.1 that answers every request with the same bytes and
// records what it read; `close_after` closes each connection after its answer.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer, bool close_after = false)
      : answer_(std::move(answer)), close_after_(close_after) {
    // The port in the address stays 0, so the system picks a free one and getsockname reads it
    // back. The thread starts last because serve() needs a listening socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down makes a blocked accept fail, which ends serve(). If serve()
  // is still reading from a client, join waits until that client closes, so a server that keeps
  // connections open is declared before a client that holds on to one.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "/x") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }
  // Returns a copy made under the lock, so the caller can read it while the server thread goes on
  // recording.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // One connection is served at a time; others wait in the listen queue until the current one
  // ends.
  void serve() {
    while (true) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      ++connections_;
      std::string buffer;
      // The buffer lives as long as the connection, so bytes read beyond one request count towards
      // the next. MSG_NOSIGNAL keeps a client that has already gone from ending the test process
      // with SIGPIPE.
      while (read_request(client, buffer)) {
        (void)!::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        if (close_after_) break;
      }
      ::close(client);
    }
  }
  // One whole request (head and Content-Length body) from `buffer` and the socket.
  bool read_request(int client, std::string& buffer) {
    char piece[4096];
    while (true) {
      // The buffer is checked before recv, so a request that is already complete is not held up by
      // waiting for more bytes.
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = buffer.find("Content-Length: ");
        // The number starts 16 characters on, the length of "Content-Length: ", and counts only if
        // it is found in the head. Without it the body length is 0.
        if (at != std::string::npos && at < end) length = std::stoul(buffer.substr(at + 16));
        // A head ending at 60 with a length of 7 needs 60 + 4 + 7 = 71 bytes, the 4 being the
        // blank line.
        if (buffer.size() >= end + 4 + length) {
          // The request is recorded before the answer is sent, so a test that has its answer can
          // already find the request in the list.
          std::lock_guard lock(mutex_);
          requests_.push_back(buffer.substr(0, end + 4 + length));
          buffer.erase(0, end + 4 + length);
          return true;
        }
      }
      const ssize_t n = ::recv(client, piece, sizeof piece, 0);
      if (n <= 0) return false;
      buffer.append(piece, static_cast<std::size_t>(n));
    }
  }

  std::string answer_;
  bool close_after_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the server thread and read by the test, hence atomic.
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The loopback connection and libcurl (which the client uses when it
// follows redirects) give the same answer to the same bytes, and send
// requests the server reads alike.
TEST(LoopbackConnection, AnswersAsLibcurlDoes) {
  struct Case {
    const char* name;
    std::string answer;
    std::string method;
    std::string body;
  };
  // Each answer ends in a different way. The chunked one has a chunk extension and a trailer,
  // neither of which belongs to the body "abcdefg". The HEAD answer announces 50 bytes that will
  // not come, so waiting for them would run into the timeout. In "continue first" the 100 is only
  // interim and the 404 is the result.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Request-ID:  req_1\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
       "GET", ""},
      {"chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\nT: 1\r\n\r\n",
       "POST", "payload"},
      {"continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", "POST", ""},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", "HEAD", ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "DELETE", ""},
      {"until close", "HTTP/1.0 200 OK\r\nX: y\r\n\r\nthe rest", "GET", ""},
      {"status only", "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "PUT", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Headers headers{{"X-Session-ID", "sess_1"}, {"X-Empty", ""}};
    // The HTTP/1.0 answer gives no length, so only the closing of the connection ends its body;
    // the other cases leave the connection open.
    ScriptedServer own(c.answer, c.answer.find("HTTP/1.0") != std::string::npos);
    ScriptedServer curl(c.answer, c.answer.find("HTTP/1.0") != std::string::npos);
    // Both clients have the same options except follow_redirects, which sends the second one
    // through libcurl.
    HttpClient plain({.timeout_s = 5.0, .user_agent = "probe"});
    HttpClient through_curl({.timeout_s = 5.0, .follow_redirects = true, .user_agent = "probe"});
    const Response a = plain.request(c.method, own.url(), headers, c.body);
    const Response b = through_curl.request(c.method, curl.url(), headers, c.body);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.headers.entries(), b.headers.entries());
    EXPECT_EQ(a.body, b.body);
    ASSERT_EQ(own.requests().size(), 1u);
    ASSERT_EQ(curl.requests().size(), 1u);
    // The servers have different ports, so the Host lines must differ and are cut out. The rest is
    // compared byte for byte, header order included.
    const auto without_host = [](std::string request) {
      const std::size_t at = request.find("Host: ");
      return request.erase(at, request.find("\r\n", at) - at);
    };
    EXPECT_EQ(without_host(own.requests()[0]), without_host(curl.requests()[0]));
  }
}

TEST(LoopbackConnection, KeepsOneConnectionAndReconnectsWhenTheServiceClosedIt) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ScriptedServer kept(answer);
  HttpClient client;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.get(kept.url()).body, "ok");
  EXPECT_EQ(kept.connections(), 1);

  ScriptedServer closing(answer, true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.post(closing.url(), "x").body, "ok");
  // Each closed connection is replaced by a new one, and the request count of 3 shows that
  // reconnecting does not deliver a POST twice.
  EXPECT_EQ(closing.connections(), 3);
  EXPECT_EQ(closing.requests().size(), 3u);  // each request sent once
}

TEST(LoopbackConnection, StreamsTheBodyToASink) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n");
  HttpClient client;
  std::string seen;
  // The test joins the pieces and does not fix how they are cut. The status must be known at each
  // call, and the returned response leaves the body to the sink.
  const Response head = client.get_streaming(server.url(), [&](const Response& r, std::string_view chunk) {
    EXPECT_EQ(r.status, 200);
    seen += chunk;
  });
  EXPECT_EQ(seen, "abc");
  EXPECT_TRUE(head.body.empty());
}

TEST(LoopbackConnection, FailuresKeepTheirKinds) {
  // Short limits keep the silent server below from holding the test up for longer than about 0.3
  // seconds.
  HttpClient client({.timeout_s = 0.3, .connect_timeout_s = 0.3});
  int closed_port = 0;
  {
    ScriptedServer gone("");
    closed_port = std::stoi(gone.url().substr(17));
  }
  try {
    client.get("http://127.0.0.1:" + std::to_string(closed_port) + "/healthz");
    ADD_FAILURE() << "connected";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), HttpClientError::Kind::connect);
    EXPECT_NE(std::string(e.what()).find("Couldn't connect to server"), std::string::npos) << e.what();
  }
  ScriptedServer silent("");  // reads the request, never answers
  try {
    client.get(silent.url());
    ADD_FAILURE() << "answered";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), HttpClientError::Kind::timeout) << e.what();
  }
  // Ten bytes are promised and three arrive before the close, which must be an error and not a
  // short body.
  ScriptedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true);
  try {
    client.get(cut.url());
    ADD_FAILURE() << "whole";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), HttpClientError::Kind::other) << e.what();
  }
}

TEST(LoopbackConnection, OnlyPlainLoopbackUrlsAreItsOwn) {
  struct Case {
    const char* url;
    bool loopback;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8765/v1/symbol/A?x=1", true, "127.0.0.1", 8765, "/v1/symbol/A?x=1"},
      {"http://localhost:9", true, "localhost", 9, "/"},
      {"HTTP://LOCALHOST/a#frag", true, "LOCALHOST", 80, "/a"},
      {"http://[::1]:81?q", true, "::1", 81, "/?q"},
      {"https://127.0.0.1:8765/", false, "", 0, ""},
      {"http://example.org/", false, "", 0, ""},
      {"http://user@127.0.0.1:1/", false, "", 0, ""},
      {"http://127.0.0.1:/", false, "", 0, ""},
      {"http://127.0.0.1:70000/", false, "", 0, ""},
      {"http://127.0.0.2/", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    const auto peer = loopback_peer(c.url);
    ASSERT_EQ(peer.has_value(), c.loopback) << c.url;
    // For refused URLs the remaining columns are mere fillers and must not be compared.
    if (!peer) continue;
    EXPECT_EQ(peer->host, c.host) << c.url;
    EXPECT_EQ(peer->port, c.port) << c.url;
    EXPECT_EQ(peer->target, c.target) << c.url;
  }
}

}  // namespace
}  // namespace brevane::net
