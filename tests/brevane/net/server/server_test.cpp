/*
 * Serves apps over loopback and checks what a client gets back: agreement with the in-process
 * client, body limits, concurrent requests, background work, start and stop, and the error kinds
 * of `HttpClient` itself. The `ServedApps` fixture gives each of its tests a fresh `SampleApps`
 * pair behind a running server; the other tests build their own app so that they can choose routes
 * and limits. A server must be started before its URL is built, because the port is picked at bind
 * time. Apps are declared before the servers that run them and so outlive them.
 */
#include "brevane/net/server/server.h"

#include "brevane/net/client/http_client.h"
#include "brevane/net/app/in_process_client.h"

#include "brevane/net/sample_apps.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace brevane::net {
namespace {

using testing_apps::SampleApps;

// Call it after `start`: the tests ask for port 0, and the real number exists once the socket is
// bound.
std::string base_url(const Server& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

class ServedApps : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start("127.0.0.1", 0);
    url = base_url(server);
  }

  // Member order matters: `server` takes a reference to `apps.combined` on construction and is
  // destroyed before it.
  SampleApps apps;
  // The server's 4096-byte limit lies above the app's own guard of 1000, so a 2000-byte body is
  // stopped by the app and not by the server.
  Server server{apps.combined, ServerLimits{.max_body_bytes = 4096}};
  HttpClient http{{.timeout_s = 10}};
  std::string url;
};

TEST_F(ServedApps, AnswersAsTheInProcessClientDoes) {
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(apps.combined_startups, 1);
  InProcessClient local(apps.combined);
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
  };
  // Mixes good requests with failing ones: a search without `q` and with `k` over 50, a path
  // parameter containing a percent-encoded name and a slash, unknown routes, a wrong method, a
  // throwing handler, and a body with `k` as the string "5".
  const Case cases[] = {
      {"GET", "/healthz", {}, ""},
      {"GET", "/ctx/healthz", {{"X-Request-ID", "req_1"}}, ""},
      {"GET", "/ctx/v1/search?q=a%20b&k=3&verify=yes", {{"x-api-key", "k"}}, ""},
      {"GET", "/ctx/v1/search?k=99", {}, ""},
      {"GET", "/ctx/v1/gost/%D0%93%D0%9E%D0%A1%D0%A2%202.104/2006", {}, ""},
      {"GET", "/ctx/v1/nothing", {}, ""},
      {"GET", "/ctx/v1/boom", {}, ""},
      {"GET", "/elsewhere", {}, ""},
      {"DELETE", "/healthz", {}, ""},
      {"POST", "/ctx/v1/context", {{"Content-Type", "application/json"}}, R"({"query":"эскиз","k":"5"})"},
      {"POST", "/ctx/v1/context", {{"Content-Type", "application/json"}}, R"({"k":51})"},
      {"POST", "/ctx/v1/echo", {{"Content-Type", "text/x-python"}}, "def run(app):\n    pass\n"},
  };
  for (const Case& c : cases) {
    // No expected values are written down; the in-process answer is the reference, so both clients
    // get the same method, target, headers and body.
    Response served = http.request(c.method, url + c.target, c.headers, c.body);
    Response direct = local.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(served.status, direct.status) << c.method << " " << c.target;
    EXPECT_EQ(served.body, direct.body) << c.method << " " << c.target;
    // Compares the headers the apps decide; others that a network server may add are left out on
    // purpose.
    for (const char* name : {"content-type", "x-request-id", "allow", "x-content-type-seen"}) {
      EXPECT_EQ(served.headers.get(name), direct.headers.get(name)) << name << " " << c.target;
    }
  }
}

TEST_F(ServedApps, DeclaredOversizeBodyIsRefusedFromTheHeaders) {
  std::string at_limit(4096, 'a');
  Response small = http.post(url + "/ctx/v1/echo", std::string(900, 'a'), {{"Content-Type", "text/plain"}});
  EXPECT_EQ(small.status, 201);
  // 2000 exceeds just the app's guard and 50000 exceeds the server's limit too. Both must get the
  // app's own body and the minted id, so the middleware has to run even when the server withholds
  // the body.
  for (std::size_t size : {std::size_t{2000}, std::size_t{50000}}) {
    Response r = http.post(url + "/ctx/v1/echo", std::string(size, 'a'), {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, 413) << size;
    EXPECT_EQ(r.body, R"({"error":"payload_too_large"})");
    EXPECT_EQ(r.headers.get("x-request-id"), "req_minted");
  }
}

TEST(ServerBodyLimit, WithheldBodyCannotBeReadByAHandler) {
  // This app has no middleware guard, so the refusals below come from the server's limit.
  App app("plain", "1");
  app.post("/echo", [](Request& req) -> HandlerResult { return text_response(req.body()); });
  Server server(app, {.max_body_bytes = 4096});
  server.start("127.0.0.1", 0);
  HttpClient http;
  const std::string url = base_url(server) + "/echo";

  // Exactly 4096 bytes is still accepted; the loop below starts one byte higher.
  EXPECT_EQ(http.post(url, std::string(4096, 'x')).body, std::string(4096, 'x'));
  for (std::size_t size : {std::size_t{4097}, std::size_t{2} << 20}) {  // the larger one sends Expect: 100-continue
    Response declared = http.post(url, std::string(size, 'x'));
    EXPECT_EQ(declared.status, 413) << size;
    EXPECT_EQ(declared.body, R"({"detail":"Request Entity Too Large"})");
  }
  // A chunked request declares no length, so the limit can be noticed only as the bytes arrive.
  Response chunked = http.post(url, std::string(6000, 'x'), {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(chunked.status, 413);
  // A chunked body that runs on far past the limit is cut off, not read to its end.
  bool cut_off = false;
  try {
    // Sends 4 MiB. The server may answer or close while the client is still writing, so a status
    // other than 200 and a client error both count as cut off.
    cut_off = http.post(url, std::string(4 << 20, 'x'), {{"Transfer-Encoding", "chunked"}}).status != 200;
  } catch (const HttpClientError&) {
    cut_off = true;
  }
  EXPECT_TRUE(cut_off);
  // Uses the same client after the cut-off, so it also shows that the client recovers and that
  // chunked bodies under the limit pass.
  Response chunked_small = http.post(url, "short", {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(chunked_small.body, "short");
}

TEST(ServerConcurrency, BlockedHandlerDoesNotHoldUpOtherRequests) {
  App app("conc", "1");
  // A promise can be set once, so /block may be requested a single time in this test; a second
  // call would throw in the handler.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  app.get("/block", [&](Request&) -> HandlerResult {
    entered.set_value();
    released.wait();
    return ordered_json{{"blocked", true}};
  }, {.blocking = true});
  app.get("/healthz", [](Request&) -> HandlerResult { return ordered_json{{"ok", true}}; });
  Server server(app);
  server.start("127.0.0.1", 0);
  const std::string url = base_url(server);

  auto slow = std::async(std::launch::async, [&] { return HttpClient().get(url + "/block"); });
  // Makes sure the handler is parked before the other requests go out, or they might be answered
  // before it starts.
  entered.get_future().wait();
  HttpClient fast;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fast.get(url + "/healthz").status, 200);
  // A zero wait just polls: /block is still pending, so the three answers above came while it was
  // held.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get().body, R"({"blocked":true})");
}

TEST(ServerConcurrency, HandlerLongerThanTheIdleTimeoutStillAnswers) {
  App app("slow", "1");
  app.get("/slow", [](Request&) -> HandlerResult {
    // At 2500 ms the handler outlasts the 1 s idle time-out set below, so time spent in a handler
    // must not count as idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return ordered_json{{"done", true}};
  }, {.blocking = true});
  Server server(app, {.connection_timeout_s = 1});
  server.start("127.0.0.1", 0);
  EXPECT_EQ(HttpClient().get(base_url(server) + "/slow").body, R"({"done":true})");
}

TEST_F(ServedApps, BackgroundTaskRunsAfterTheAnswer) {
  EXPECT_EQ(http.post(url + "/ctx/v1/shutdown", "").status, 200);
  // The answer can reach the client before the task has run, so the counter is polled for up to
  // about 2 s (200 × 10 ms).
  for (int i = 0; i < 200 && apps.background_runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(apps.background_runs, 1);
}

TEST(ServerLifecycle, PreBoundSocketOutlivesTheServerAndServesAgain) {
  SampleApps apps;
  // The test owns this socket and lends it to two servers in turn, so it has to outlive both.
  ListenSocket socket = ListenSocket::bind_tcp4("127.0.0.1", 0);
  ASSERT_NE(socket.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(socket.port()) + "/healthz";
  {
    Server server(apps.combined);
    server.start(socket);
    EXPECT_EQ(server.port(), socket.port());
    EXPECT_EQ(HttpClient().get(url).status, 200);
    server.stop();
    EXPECT_FALSE(server.running());
  }
  // `F_GETFD` fails with -1 on a closed descriptor, so this checks that neither `stop` nor the
  // server's destructor closed the borrowed socket.
  EXPECT_NE(fcntl(socket.fd(), F_GETFD), -1);
  Server again(apps.combined);
  again.start(socket);
  EXPECT_EQ(HttpClient().get(url).status, 200);
}

TEST(ServerLifecycle, StopEndsServingOnItsOwnSocket) {
  SampleApps apps;
  Server server(apps.combined);
  server.start("127.0.0.1", 0);
  const std::string url = base_url(server) + "/healthz";
  HttpClient http({.timeout_s = 2});
  EXPECT_EQ(http.get(url).status, 200);  // keeps an idle keep-alive connection open
  server.stop();
  // The repeated call checks that stopping a stopped server does no harm.
  server.stop();
  try {
    http.get(url);
    ADD_FAILURE() << "served after stop";
  } catch (const HttpClientError& e) {
    // A time-out would mean that something still took the connection and left it unanswered, so
    // any other failure is accepted but not that one.
    EXPECT_NE(e.kind(), HttpClientError::Kind::timeout) << e.what();
  }
}

TEST(ServerLifecycle, FailingStartupServesNothing) {
  App app("x", "1");
  app.add_startup_hook([] { throw std::runtime_error("graph not loaded"); });
  ListenSocket socket = ListenSocket::bind_tcp4("127.0.0.1", 0);
  Server server(app);
  // The hook's exception has to reach the caller of `start`, and the server must not count as
  // running afterwards.
  EXPECT_THROW(server.start(socket), std::runtime_error);
  EXPECT_FALSE(server.running());
}

TEST(ServerLifecycle, BindErrors) {
  // Kept alive through the next line so that its port is still in use when the second bind tries
  // it.
  ListenSocket taken = ListenSocket::bind_tcp4("127.0.0.1", 0);
  EXPECT_THROW(ListenSocket::bind_tcp4("127.0.0.1", taken.port()), std::system_error);
  // The `.invalid` domain is reserved and does not resolve. `std::system_error` derives from
  // `std::runtime_error`, so either type satisfies this check.
  EXPECT_THROW(ListenSocket::bind_tcp4("no-such-host.invalid", 0), std::runtime_error);
  ListenSocket by_name = ListenSocket::bind_tcp4("localhost", 0);
  EXPECT_NE(by_name.port(), 0);
}

TEST(ServerLifecycle, TerminationSignalStopsServing) {
  SampleApps apps;
  Server server(apps.combined);
  server.start("127.0.0.1", 0);
  const std::string url = base_url(server) + "/healthz";
  // Created before the thread that sends SIGTERM, so it is in place when the signal arrives.
  StopSignals stop_signals;
  // The signal has to come from another thread because `serve` occupies this one. The request
  // first proves that the server was answering before it was told to stop.
  std::thread signaller([&] {
    HttpClient http;
    EXPECT_EQ(http.get(url).status, 200);
    kill(getpid(), SIGTERM);
  });
  stop_signals.serve(server);
  signaller.join();
  EXPECT_FALSE(server.running());
}

TEST(HttpClientBehaviour, TimeoutsConnectFailuresAndRedirects) {
  App app("client", "1");
  app.get("/slow", [](Request&) -> HandlerResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return ordered_json::object();
  });
  app.get("/moved", [](Request&) -> HandlerResult {
    Response r = text_response("", 307);
    r.headers.set("Location", "/target");
    return r;
  });
  app.get("/target", [](Request& req) -> HandlerResult {
    return ordered_json{{"ua", req.header("user-agent").value_or("")}};
  });
  Server server(app);
  server.start("127.0.0.1", 0);
  const std::string url = base_url(server);

  try {
    // The client allows 200 ms and the handler sleeps 600 ms.
    HttpClient({.timeout_s = 0.2}).get(url + "/slow");
    ADD_FAILURE() << "no time-out";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), HttpClientError::Kind::timeout);
  }

  // The temporary socket is destroyed at the end of this statement, which leaves the number of a
  // port that was free a moment ago.
  std::uint16_t closed_port = ListenSocket::bind_tcp4("127.0.0.1", 0).port();
  try {
    HttpClient().get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
    ADD_FAILURE() << "connected to a closed port";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), HttpClientError::Kind::connect);
  }

  // Redirects are not followed unless asked for, so the 307 and its Location come back as they
  // are.
  Response moved = HttpClient().get(url + "/moved");
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.headers.get("location"), "/target");
  // The Location is a bare path and has to be resolved against the server's address; the echoed
  // agent shows that the second request carries the configured name as well.
  Response followed = HttpClient({.follow_redirects = true, .user_agent = "zuraza-classify"}).get(url + "/moved");
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.json()["ua"], "zuraza-classify");
}

}  // namespace
}  // namespace brevane::net
