/*
 * Runs the component probes against an HTTP server inside the test process and compares the status
 * and detail they report with expected ones. In the table tests a row is first stored as the
 * peer's scripted answer, then the probe is called with the peer's URL, so one server serves a
 * whole table. The answer is shared between the server's handlers and the test thread, hence the
 * mutex around it. The remaining tests use a port that refuses connections, or call the text,
 * summary and exit-code helpers directly.
 */
#include "brevane/orchestration/probe.h"

#include "brevane/net/app/app.h"
#include "brevane/net/server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace brevane::orchestration {
namespace {

using namespace brevane::net;

// A peer that answers every GET with one scripted status and body.
class ScriptedPeer {
 public:
  // Registers one and the same handler under three paths, so different probes can be given the
  // same base URL. Port 0 asks the system for a free port, which is why tests must read port() or
  // url() instead of assuming a number.
  ScriptedPeer() {
    for (const char* path : {"/healthz", "/health", "/v1/search"}) {
      app_.get(path, [this](Request& request) -> HandlerResult {
        // The handler runs while the test thread may be inside answer(), so status and body are
        // copied out under the lock.
        std::lock_guard lock(mutex_);
        last_agent_ = request.header("User-Agent").value_or("");
        last_target_ = request.path;
        Response response;
        response.status = status_;
        response.body = body_;
        return response;
      });
    }
    server_.start("127.0.0.1", 0);
  }
  // Sets both fields under one lock, so a request never sees the new status with the old body.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string port() const { return std::to_string(server_.port()); }
  std::string last_agent() {
    std::lock_guard lock(mutex_);
    return last_agent_;
  }

 private:
  // Declaration order matters from here on: server_ is built from app_, and as the last member it
  // is destroyed first, before the app, the mutex and the strings that the handlers use.
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string last_agent_;
  std::string last_target_;
  App app_{"peer", "0"};
  Server server_{app_};
};

// A loopback port with nothing listening.
const std::string CLOSED = "http://127.0.0.1:1";

// One table row: the first two fields are what the peer answers, the last two what the probe must
// make of it.
struct Case {
  int status;
  std::string body;
  std::string expected_status;
  std::string expected_detail;  // "{port}" stands for the peer's port
};

// The port is known only at run time, so tables carry a placeholder. Just the first one is
// replaced, and 6 is its length: with port 8080, ":{port} compiler=?" becomes ":8080 compiler=?".
// Text without the placeholder comes back unchanged.
std::string with_port(std::string text, const std::string& port) {
  if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, port);
  return text;
}

// Takes the probe as a function pointer so that the tables of all probes share this loop. A
// failing row is named by its body.
void check(ComponentStatus (*probe)(const std::string&), const std::vector<Case>& cases) {
  ScriptedPeer peer;
  for (const auto& c : cases) {
    peer.answer(c.status, c.body);
    const auto status = probe(peer.url());
    EXPECT_EQ(status.status, c.expected_status) << c.body;
    EXPECT_EQ(status.detail, with_port(c.expected_detail, peer.port())) << c.body;
  }
  // The field starts empty, so this also shows that the last probe really reached the peer.
  EXPECT_EQ(peer.last_agent(), "zuraza-probe");
}

TEST(Probe, ContextService) {
  // A body without "loaded" counts as ready, while "graph_loaded": false keeps the probe asking
  // until it gives up. A 200 answer that is not JSON only warns and shows the compiler as "?"; of
  // the error codes here, 503 alone means DOWN.
  check(probe_hosted, {{200, R"({"ok": true, "compiler": {"backend": "stubs"}})", OK, ":{port} compiler=stubs"},
                       {200, R"({"ok": true, "loaded": true, "graph_loaded": true, "compiler": {"backend": "stubs"}})", OK,
                        ":{port} compiler=stubs"},
                       // Listening while its graph loads for longer than the probe waits.
                       {200, R"({"ok": true, "loaded": true, "graph_loaded": false})", DOWN, "unreachable: timed out"},
                       {200, R"({"ok": false})", WARN, ":{port} compiler=?"},
                       {200, "not json", WARN, ":{port} compiler=?"},
                       {401, "{}", WARN, "auth required"},
                       {404, "{}", WARN, "http 404"},
                       {503, "{}", DOWN, "http 503"}});
}

TEST(Probe, AContextServiceStillLoadingIsAskedAgainUntilLoaded) {
  ScriptedPeer peer;
  peer.answer(200, R"({"ok": true, "loaded": false, "graph_loaded": false, "compiler": {"backend": "stubs"}})");
  // The probe has to block on its own thread, because this thread must change the answer while the
  // probe is still asking.
  auto probed = std::async(std::launch::async, [&] { return probe_hosted(peer.url()); });
  // Leaves time for the first request to meet the "still loading" body. If the answer changed
  // before that request, the test would pass without any second one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  peer.answer(200, R"({"ok": true, "loaded": true, "graph_loaded": true, "compiler": {"backend": "stubs"}})");
  EXPECT_EQ(probed.get(), (ComponentStatus{"hosted", "Context service", OK, ":" + peer.port() + " compiler=stubs"}));
}

TEST(Probe, Runner) {
  // Both "ok" and "zuraza_reachable" must hold for OK. A missing application name leaves the blank
  // before it at the end of the detail, and "[]", valid JSON but no object, is handled as not ok.
  check(probe_runner, {{200, R"({"ok": true, "zuraza_reachable": true, "application_name": "ZURAZA-3D simulator"})", OK,
                        ":{port} zuraza=yes ZURAZA-3D simulator"},
                       {200, R"({"ok": true, "zuraza_reachable": true})", OK, ":{port} zuraza=yes "},
                       {200, R"({"ok": false, "message": "ZURAZA attach failed: gone"})", WARN, "ZURAZA attach failed: gone"},
                       {200, R"({"ok": true, "zuraza_reachable": false})", WARN, "ZURAZA not reachable"},
                       {200, "[]", WARN, "not ok"},
                       {403, "{}", WARN, "auth required"}});
}

TEST(Probe, EmbeddingServer) {
  // The model may be a path, shortened to its last part, or an object, of which "arch" is shown. A
  // missing status reads as "ok". This server is optional, so even 503 only warns, and 401 is
  // reported as a plain code, unlike in the other tables.
  check(probe_embed, {{200, R"({"status": "ok", "model": "/models/sub/embed.gguf"})", OK, ":{port} status=ok model=embed.gguf"},
                      {200, R"({"model": {"arch": "bert"}})", OK, ":{port} status=ok model=bert"},
                      {200, R"({"status": "Loading"})", WARN, "model loading"},
                      {200, R"({"status": "failed"})", WARN, "optional status=failed"},
                      {503, "{}", WARN, "optional http 503"},
                      {401, "{}", WARN, "http 401"}});
}

TEST(Probe, Retrieval) {
  // Hits are counted by array length, whatever the elements are, and an empty array is still OK.
  // An object in place of the array is an invalid response.
  check(probe_retrieval,
        {{200, R"({"hits": [{}], "backend": "hybrid"})", OK, "backend=hybrid hits=1"},
         {200, R"({"hits": [], "backend": "hybrid"})", OK, "backend=hybrid hits=0"},
         {200, R"({"hits": [1], "backend": "bm25", "summary": {"degraded": true}})", WARN,
          "backend=bm25 hits=1 degraded(from hybrid)"},
         {200, R"({"hits": {}})", WARN, "invalid response"},
         {401, "{}", WARN, "auth required"},
         {500, "{}", DOWN, "http 500"}});
}

TEST(Probe, NothingListening) {
  // The same refused connection is graded by component: DOWN for the first two, OK for the
  // optional embedding server, WARN for retrieval. The order of the results is fixed, since
  // callers and the table rely on positions.
  const auto statuses = probe_all({.hosted_url = CLOSED, .runner_url = CLOSED, .embed_url = CLOSED});
  const std::string refused = "connection refused (service not running)";
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], (ComponentStatus{"hosted", "Context service", DOWN, "unreachable: " + refused}));
  EXPECT_EQ(statuses[1], (ComponentStatus{"runner", "Local runner", DOWN, "unreachable: " + refused}));
  EXPECT_EQ(statuses[2], (ComponentStatus{"embed", "Embed / llama.cpp", OK, "optional/not running: " + refused}));
  EXPECT_EQ(statuses[3], (ComponentStatus{"retrieval", "Retrieval (hybrid)", WARN, "unreachable: " + refused}));
  EXPECT_EQ(exit_code_for(statuses), 2);
  // Names are padded to 22 columns with two blanks after them, and the hint ends the text without
  // a line feed.
  EXPECT_EQ(format_status(statuses),
            "DOWN  Context service         unreachable: " + refused + "\n"
            "DOWN  Local runner            unreachable: " + refused + "\n"
            "OK    Embed / llama.cpp       optional/not running: " + refused + "\n"
            "WARN  Retrieval (hybrid)      unreachable: " + refused + "\n"
            "Hint: start local services with `brevane up`.");
}

TEST(Probe, FailureTexts) {
  EXPECT_EQ(friendly_error("GET x: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"),
            "connection refused (service not running)");
  EXPECT_EQ(friendly_error("Recv failure: Connection reset by peer"), "connection reset");
  EXPECT_EQ(friendly_error("GET http://nohost.invalid/healthz: Could not resolve host: nohost.invalid"), "host not found");
  EXPECT_EQ(friendly_error("Operation timed out after 2500 milliseconds"), "timed out");
  // Text with no known phrase is cut to 120 characters, so the other 80 and the second line are
  // dropped.
  EXPECT_EQ(friendly_error(std::string(200, 'x') + "\nsecond"), std::string(120, 'x'));
}

TEST(Probe, SummingUpAndTheTable) {
  const ComponentStatus embed_down{"embed", "Embed / llama.cpp", DOWN, ""};
  // No components at all counts as DOWN, not as fine.
  EXPECT_EQ(aggregate({}), DOWN);
  EXPECT_EQ(format_status({}), "");
  EXPECT_EQ(aggregate({embed_down}), DOWN);
  // A failed embedding server is ignored once another component is there to judge by; alone, as
  // above, it decides the result.
  EXPECT_EQ(aggregate({embed_down, {"hosted", "Context service", OK, ""}}), OK);
  EXPECT_EQ(exit_code_for({{"hosted", "h", WARN, ""}, {"runner", "r", OK, ""}}), 1);
  // An unknown status is upper-cased and padded to four like the others, but gets no opening
  // colour, only the reset.
  EXPECT_EQ(format_status({{"supervisor", "Tray supervisor", "odd", "x"}}, true),
            "ODD \x1b[0m  Tray supervisor         x");
  // A name wider than its column is not cut; it pushes the detail to the right.
  EXPECT_EQ(format_status({{"hosted", "A very long component name here", OK, "d"}}, true),
            "\x1b[32mOK  \x1b[0m  A very long component name here  d");
}

}  // namespace
}  // namespace brevane::orchestration
