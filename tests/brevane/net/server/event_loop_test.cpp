/*
 * Runs real servers over loopback and checks how they share threads, enforce deadlines, hand out
 * connection slots and refuse bad requests, then feeds byte strings straight to `check_head`. The
 * server tests bind port 0 and read the chosen port back, so they need no fixed port. `LatchedApp`
 * supplies the routes, and its latch keeps /held handlers parked until the test releases them; a
 * test must release before it collects the parked answers or waits for `stop` to return. The app
 * is declared before the server in each test, so the server is destroyed while the latch its
 * handlers use still exists.
 */
#include "brevane/net/server/head_check.h"
#include "brevane/net/server/server.h"

#include "brevane/net/client/http_client.h"
#include "brevane/net/raw_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brevane::net {
namespace {

using namespace std::chrono_literals;
using testing_raw::body_of;
using testing_raw::RawConnection;
using testing_raw::status_of;

// Holds the handlers that enter it until released.
class Latch {
 public:
  // Counts the arrival and wakes `wait_entered`, which shares the condition variable, then gives
  // up the mutex while it waits. `open_` is never reset, so a handler that arrives after the
  // release passes straight through.
  void enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Compares with `>=` because the count only grows and may already be past `n` when the test gets
  // here.
  void wait_entered(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  // Wakes with `notify_all` since several handlers, and possibly the test, can be waiting on the
  // same condition variable.
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// /healthz answers at once; /held waits on the latch, on a worker (blocking
// route) or, for /held-inline, on the connection loop.
struct LatchedApp {
  // Declared before `app`, so it is destroyed after the app whose /held handler refers to it.
  Latch latch;
  App app{"latched", "1"};
  LatchedApp() {
    app.get("/healthz", [](Request&) -> HandlerResult { return ordered_json{{"ok", true}}; });
    app.get("/held", [this](Request& req) -> HandlerResult {
      latch.enter();
      return ordered_json{{"held", req.query_value("n").value_or("")}};
    }, {.blocking = true});
    app.post("/echo", [](Request& req) -> HandlerResult { return text_response(req.body()); });
  }
};

// Each line in `extra` must bring its own CRLF, because the last CRLF added here is the blank line
// that ends the head. With no `extra` the head is just the request line and Host.
std::string head_request(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST(ServerEventLoop, BlockingRoutesRunOnWorkersWhileTheLoopAnswersOthers) {
  LatchedApp held;
  // One loop thread: a handler blocking it would hold up /healthz too.
  Server server(held.app, {.loop_threads = 1, .worker_threads = 2});
  server.start("127.0.0.1", 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  std::vector<std::future<Response>> parked;
  for (int i = 0; i < 5; ++i) {  // more than the workers: the rest queue
    // `i` is copied because the loop changes it while the threads run; the rest is captured by
    // reference and outlives the futures.
    parked.push_back(std::async(std::launch::async, [&, i] {
      return HttpClient({.timeout_s = 30}).get(url + "/held?n=" + std::to_string(i));
    }));
  }
  // Both workers are now parked and the other three requests have none to run on, so an answer
  // from /healthz has to come from the loop thread.
  held.latch.wait_entered(2);
  HttpClient http({.timeout_s = 10});
  EXPECT_EQ(http.get(url + "/healthz").status, 200);
  // Has to come before the `get` calls below, which would otherwise wait for handlers that are
  // still parked. The queued requests find the latch open when their turn comes.
  held.latch.release();
  for (int i = 0; i < 5; ++i) {
    Response r = parked[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(r.status, 200);
    // The echoed number ties each answer to its own request, so answers swapped between
    // connections would show.
    EXPECT_EQ(r.json()["held"], std::to_string(i));
  }
}

TEST(ServerEventLoop, StopLetsARequestInFlightFinishAndAnswer) {
  LatchedApp held;
  Server server(held.app);
  server.start("127.0.0.1", 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto parked = std::async(std::launch::async, [&] { return HttpClient({.timeout_s = 30}).get(url + "/held?n=7"); });
  // Without this wait `stop` could win the race and the request might never be in flight.
  held.latch.wait_entered(1);
  // Runs on its own thread because `stop` is expected to block until the latch is released below.
  auto stopping = std::async(std::launch::async, [&] { server.stop(); });
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);  // waits for the request in flight
  held.latch.release();
  stopping.get();
  Response r = parked.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["held"], "7");
}

TEST(ServerEventLoop, AHeadStillTricklingInAtItsDeadlineIsClosed) {
  LatchedApp held;
  // The idle time-out of 600 s is far beyond the test's length, so a close seen here comes from
  // the 1 s head deadline.
  Server server(held.app, {.connection_timeout_s = 600, .head_timeout_s = 1});
  server.start("127.0.0.1", 0);
  RawConnection quick(server.port());
  // A head sent whole under the same limits is answered, which shows that the deadline does not
  // hit ordinary requests.
  quick.send(head_request("/healthz"));
  EXPECT_EQ(status_of(quick.read_answer()), 200);

  RawConnection slow(server.port());
  slow.send("GET /healthz HTTP/1.1\r\n");
  bool closed = false;
  // At 100 ms a turn the loop gives up after about 20 s, well past the 1 s deadline. The blank
  // line is never sent, so the head cannot complete.
  for (int i = 0; i < 200 && !closed; ++i) {  // never silent for long, never done
    slow.send("X-Drip: " + std::to_string(i) + "\r\n");
    closed = slow.wait_closed(100ms);
  }
  EXPECT_TRUE(closed);
}

TEST(ServerEventLoop, ALaterHeadOnAKeptAliveConnectionHasADeadlineToo) {
  LatchedApp held;
  // The next head must be whole within idle time-out + head time-out of the last answer.
  Server server(held.app, {.connection_timeout_s = 1, .head_timeout_s = 1});
  server.start("127.0.0.1", 0);
  RawConnection kept(server.port());
  kept.send(head_request("/healthz"));
  ASSERT_EQ(status_of(kept.read_answer()), 200);
  // Starts a second head on a connection that has already had an answer; the drips that follow
  // keep it from ever looking idle.
  kept.send("GET /healthz HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    kept.send("X-Drip: " + std::to_string(i) + "\r\n");
    closed = kept.wait_closed(100ms);
  }
  EXPECT_TRUE(closed);
}

TEST(ServerEventLoop, ConnectionsOverTheLimitWaitInTheListenQueue) {
  LatchedApp held;
  // With nothing reserved, the three holders can take the whole limit.
  Server server(held.app, {.connection_limit = 3, .reserved_connections = 0});
  server.start("127.0.0.1", 0);
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 3; ++i) {  // kept alive after their answers
    holders.push_back(std::make_unique<RawConnection>(server.port()));
    holders.back()->send(head_request("/healthz"));
    // Reading the answer proves that the server has accepted this connection and that it occupies
    // a slot, not just a place in the queue.
    ASSERT_EQ(status_of(holders.back()->read_answer()), 200);
  }
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(server.port()));
    // The send succeeds before the server accepts, because the kernel completes the handshake for
    // connections in the listen queue and buffers their bytes.
    ASSERT_TRUE(waiting.back()->send(head_request("/healthz")));
  }
  for (auto& w : waiting) {
    EXPECT_EQ(w->read_for(300ms), "");
    EXPECT_FALSE(w->closed());  // waiting, not reset
  }
  // Destroying the holders closes their sockets and frees three slots. The waiting requests were
  // sent long ago, so they are answered without being sent again.
  holders.clear();
  for (auto& w : waiting) EXPECT_EQ(status_of(w->read_answer()), 200);
}

TEST(ServerEventLoop, ConnectionsEndedAnyWayGiveTheirSlotsBack) {
  LatchedApp held;
  // The 100-byte body limit separates two of the cases below: a declared 50 is accepted and then
  // cut short after 3 bytes, while a declared 500 is refused.
  Server server(held.app, {.connection_limit = 4, .max_body_bytes = 100, .reserved_connections = 1});
  server.start("127.0.0.1", 0);
  const std::string ways[] = {
      head_request("/healthz", "Connection: close\r\n"),                     // answered and closed
      "GET /healthz HTTP/1.1\r\nHost: 127",                                   // gone mid-head
      "GET /healthz HTTP/9.9\r\n\r\n",                                        // refused by the gate
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\nabc",  // gone mid-body
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 500\r\n\r\n",    // refused by the library
      head_request("/healthz"),                                               // kept alive, then gone
  };
  // That makes 40 × 6 = 240 connections against 4 slots, so a way of ending that lost its slot
  // even once a round would soon use up the limit.
  for (int round = 0; round < 40; ++round) {
    for (const std::string& way : ways) {
      RawConnection connection(server.port());
      connection.send(way);
      // Matches just the last entry, where the blank line directly follows Host; the others have a
      // further header there, or an incomplete or different head. That one is read first so that
      // it is dropped while idle; the rest are dropped unread.
      if (way.find("HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") != std::string::npos) connection.read_answer();
    }
  }
  std::vector<std::unique_ptr<RawConnection>> all;  // the whole limit, at once
  // The four connections stay open together, so a single slot not given back would leave one of
  // them without an answer.
  for (int i = 0; i < 4; ++i) {
    all.push_back(std::make_unique<RawConnection>(server.port()));
    all.back()->send(head_request("/healthz"));
  }
  for (auto& c : all) EXPECT_EQ(status_of(c->read_answer()), 200);
}

TEST(ServerEventLoop, SlowHeadsCannotTakeTheReservedSlots) {
  LatchedApp held;
  // The head time-out of 600 s keeps the slow connections from being dropped during the test, so
  // /healthz cannot be answered merely because they expired.
  Server server(held.app, {.connection_limit = 6, .head_timeout_s = 600, .reserved_connections = 2});
  server.start("127.0.0.1", 0);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    // Ends after the Host line without the blank line, so the head stays unfinished.
    slow.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  HttpClient http({.timeout_s = 20});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http.get("http://127.0.0.1:" + std::to_string(server.port()) + "/healthz").status, 200);
}

TEST(ServerEventLoop, RefusalsTheServerMakesItselfUseTheAppsErrorAnswer) {
  LatchedApp held;
  // The limits are small enough for the 5000-byte target and the 5000-byte header below to exceed
  // 4096 bytes each.
  Server server(held.app, {.connection_memory_bytes = 4096, .max_body_bytes = 1000});
  server.start("127.0.0.1", 0);
  struct Case {
    std::string request;
    int status;
    std::string detail;
  };
  // The order matters: the second loop picks entries 1, 2, 6 and 7 by index, so new cases belong
  // at the end.
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\n\r\n", 400, "missing Host header"},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n", 400, "more than one Host header"},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\norigin: https://evil.example\r\n\r\n",
       400, "more than one Origin header"},
      {"GET /healthz HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505, "HTTP version not supported"},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", 400, "invalid Content-Length"},
      {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "malformed chunked body"},
      {head_request("/" + std::string(5000, 'a')), 414, "request target too long"},
      {head_request("/healthz", "X-Big: " + std::string(5000, 'b') + "\r\n"), 431, "request header fields too large"},
      {"GET /healthz\r\n\r\n", 400, "malformed request line"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh connection because a refusal announces `Connection: close`.
    RawConnection connection(server.port());
    connection.send(c.request);
    const std::string answer = connection.read_answer();
    EXPECT_EQ(status_of(answer), c.status) << c.request.substr(0, 60);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // comparison fails and the loop goes on.
    EXPECT_EQ(ordered_json::parse(body_of(answer), nullptr, false), (ordered_json{{"detail", c.detail}})) << answer;
  }
  // HTTP/1.0 does not require a Host header, so this is answered 200 where the first case, the
  // same request as 1.1, gets 400.
  RawConnection http10(server.port());
  http10.send("GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_of(http10.read_answer()), 200);

  // The later requests of a kept-alive connection are held to the same limits.
  for (const Case& c : {cases[1], cases[2], cases[6], cases[7]}) {
    RawConnection kept(server.port());
    kept.send(head_request("/healthz"));
    ASSERT_EQ(status_of(kept.read_answer()), 200);
    kept.send(c.request);
    const std::string answer = kept.read_answer();
    EXPECT_EQ(status_of(answer), c.status) << answer;
    EXPECT_EQ(ordered_json::parse(body_of(answer), nullptr, false), (ordered_json{{"detail", c.detail}})) << answer;
  }
}

TEST(ServerEventLoop, AChunkedBodyFarOverTheLimitIsAnswered413ThenClosed) {
  LatchedApp held;
  Server server(held.app, {.max_body_bytes = 1000});
  server.start("127.0.0.1", 0);
  RawConnection connection(server.port());
  std::string request = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 3e8 is hexadecimal for 1000, so the four chunks carry 4000 bytes, four times the limit. The
  // closing zero chunk is missing, so the 413 must come without waiting for the end of the body.
  for (int i = 0; i < 4; ++i) request += "3e8\r\n" + std::string(1000, 'x') + "\r\n";  // never ends
  connection.send(request);
  const std::string answer = connection.read_answer();
  EXPECT_EQ(status_of(answer), 413) << answer;
  EXPECT_EQ(body_of(answer), R"({"detail":"Request Entity Too Large"})");
  EXPECT_TRUE(connection.wait_closed(20s));
}

TEST(ServerEventLoop, HeadOnAGetRouteAnswersItsHeadersWithoutTheBody) {
  LatchedApp held;
  Server server(held.app);
  server.start("127.0.0.1", 0);
  RawConnection connection(server.port());
  // `Connection: close` is needed here: `read_answer` expects as many body bytes as Content-Length
  // declares, and a HEAD answer has none, so the read ends when the server closes instead of
  // running into its 20 s time-out.
  connection.send("HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string answer = connection.read_answer();
  connection.wait_closed(20s);
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("Content-Length: 11\r\n"), std::string::npos) << answer;  // {"ok":true}
  EXPECT_EQ(body_of(answer), "");
}

TEST(HeadCheck, JudgesHeadsAsTheyArrive) {
  using Kind = HeadVerdict::Kind;
  // The two over-long cases trace as follows: a 16-byte request line plus 200 header bytes is 216,
  // over 200, and gives 431; a target of 301 bytes is over 100 and gives 414, although its line
  // has not ended yet.
  const HeadLimits limits{.max_head_bytes = 200, .max_target_bytes = 100};
  struct Case {
    std::string bytes;
    Kind kind;
    int status;
  };
  // The verdict covers the head alone, so a chunked body that breaks off after "3" still counts as
  // complete. A repeated Content-Length is accepted when the values agree and refused when they
  // differ.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", Kind::incomplete, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Kind::complete, 0},
      {"GET / HTTP/1.1\nHost: x\n\n", Kind::complete, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", Kind::complete, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", Kind::refused, 400},
      {"POST / HTTP/1.1\r\nContent-Length: 0x3\r\n\r\n", Kind::refused, 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n", Kind::complete, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3", Kind::complete, 0},
      {"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", Kind::refused, 400},
      {"GET / HTTP/1.1\r\n" + std::string(200, 'h'), Kind::refused, 431},
      {"GET /" + std::string(300, 'a'), Kind::refused, 414},
      {"GET / HTTP/0.9\r\n\r\n", Kind::refused, 505},
      {"GET / HTTX/1.1\r\n\r\n", Kind::refused, 400},
  };
  for (const Case& c : cases) {
    const HeadVerdict v = check_head(c.bytes, limits);
    EXPECT_EQ(v.kind, c.kind) << c.bytes.substr(0, 50);
    // Status is 0 unless the head is refused, so incomplete and complete heads are checked for
    // that too.
    EXPECT_EQ(v.status, c.status) << c.bytes.substr(0, 50);
  }
}

}  // namespace
}  // namespace brevane::net
