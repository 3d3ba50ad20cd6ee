// The transport against scripted services on 127.0.0.1: addresses and
// headers, error mapping, refused connections with autostart, time-outs.
#include "brevane/client/fake_service.h"

#include "brevane/net/wire/multipart.h"
#include "testing/env_guard.h"
#include "testing/folder_service_stand_in.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace brevane::client {
namespace {

using testing::EnvLog;
using testing::FakeService;
using testing::refused_url;
using testing::settings;
using testing::test_env;

// Nothing is sent here, so the session may be null. Slashes where base and path meet collapse to
// one, and the unknown target name "anything" gets the runner's address.
TEST(Transport, JoinsBaseAndPathWithOneSlash) {
  EnvLog log;
  Transport transport(settings("http://127.0.0.1:1//", "http://127.0.0.1:2/"), nullptr, "sess_x", false,
                      test_env(log));
  EXPECT_EQ(transport.url("hosted", "//v1/manifest"), "http://127.0.0.1:1/v1/manifest");
  EXPECT_EQ(transport.url("runner", "v1/run"), "http://127.0.0.1:2/v1/run");
  EXPECT_EQ(transport.url("anything", "/healthz"), "http://127.0.0.1:2/healthz");
}

// The headers are read from what the fakes received, so a leaked credential would show on the
// wrong request. The API key goes to the hosted service, the runner token to the runner on
// ordinary and admin routes, and the admin token to the admin routes of both.
TEST(Transport, EachCredentialGoesOnlyWhereItBelongs) {
  FakeService hosted, runner;
  hosted.on_json("GET", "/v1/manifest", {{"ok", true}});
  hosted.on_json("POST", "/v1/admin/reload_graph", {{"ok", true}});
  runner.on_json("POST", "/v1/run", {{"ok", true}, {"status", "pass"}});
  runner.on_json("GET", "/v1/admin/state", {{"ok", true}});
  auto config = settings(hosted.url(), runner.url());
  config->api_key = "key-1";
  config->runner_token = "runner-1";
  config->admin_token = "admin-1";
  EnvLog log;
  Client client({.config = config, .env = test_env(log)});
  client.manifest();
  client.reload_graph();
  client.run("def run(app):\n    return 1\n");
  client.admin_state("runner");

  const auto manifest = hosted.seen("GET", "/v1/manifest").at(0).headers;
  EXPECT_EQ(manifest.get("X-API-Key"), "key-1");
  EXPECT_FALSE(manifest.contains("X-Runner-Token"));
  EXPECT_FALSE(manifest.contains("X-Admin-Token"));
  EXPECT_EQ(manifest.get("X-Session-ID"), client.session_id());
  EXPECT_EQ(hosted.seen("POST", "/v1/admin/reload_graph").at(0).headers.get("X-Admin-Token"), "admin-1");

  const auto run = runner.seen("POST", "/v1/run").at(0).headers;
  EXPECT_EQ(run.get("X-Runner-Token"), "runner-1");
  EXPECT_FALSE(run.contains("X-API-Key"));
  EXPECT_FALSE(run.contains("X-Admin-Token"));
  const auto state = runner.seen("GET", "/v1/admin/state").at(0).headers;
  EXPECT_EQ(state.get("X-Admin-Token"), "admin-1");
  EXPECT_EQ(state.get("X-Runner-Token"), "runner-1");
}

// With no admin token in the settings, the one from the folder's service list is used, but it is
// bound to the address published with it. The context entry matches although its URL ends in an
// extra slash; the runner entry names port 1, so the real runner gets no token.
TEST(Transport, WithoutAConfiguredAdminTokenThePublishedOneGoesOnlyToItsService) {
  FakeService hosted, runner;
  hosted.on_json("GET", "/v1/manifest", {{"ok", true}});
  hosted.on_json("POST", "/v1/admin/reload_graph", {{"ok", true}});
  runner.on_json("GET", "/v1/admin/state", {{"ok", true}});
  testing_support::TempDir app;
  const testing_support::FolderServiceStandIn service(app.path());
  const auto pid = static_cast<std::int64_t>(service.pid());
  // The runner entry names another address than the client's runner URL.
  app.write(".tmp/run/services.json",
            Json{{"context", {{"url", hosted.url() + "/"}, {"pid", pid}, {"admin_token", "published-1"}}},
                 {"runner", {{"url", "http://127.0.0.1:1"}, {"pid", pid}, {"admin_token", "published-2"}}}}
                .dump());
  auto config = settings(hosted.url(), runner.url());
  config->app_dir = app.path().string();
  EnvLog log;
  Client client({.config = config, .env = test_env(log)});
  client.manifest();
  client.reload_graph();
  client.admin_state("runner");
  // The manifest is not an admin route, so even the matching service gets no admin token with it.
  EXPECT_FALSE(hosted.seen("GET", "/v1/manifest").at(0).headers.contains("X-Admin-Token"));
  EXPECT_EQ(hosted.seen("POST", "/v1/admin/reload_graph").at(0).headers.get("X-Admin-Token"), "published-1");
  EXPECT_FALSE(runner.seen("GET", "/v1/admin/state").at(0).headers.contains("X-Admin-Token"));
}

TEST(Transport, SessionIdsAreMintedPerClientUnlessConfigured) {
  EnvLog log;
  Client a({.config = settings("http://127.0.0.1:1", "http://127.0.0.1:2"), .env = test_env(log)});
  Client b({.config = settings("http://127.0.0.1:1", "http://127.0.0.1:2"), .env = test_env(log)});
  EXPECT_NE(a.session_id(), b.session_id());
  for (const auto& id : {a.session_id(), b.session_id()}) {
    // The 5 characters of "sess_" and 16 hex digits make 21.
    ASSERT_EQ(id.size(), 21u);
    EXPECT_EQ(id.substr(0, 5), "sess_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  }
  auto config = settings("http://127.0.0.1:1", "http://127.0.0.1:2");
  config->session_id = "sess_mine";
  EXPECT_EQ(Client({.config = config, .env = test_env(log)}).session_id(), "sess_mine");
}

struct ErrorCase {
  std::string name;
  net::Response answer;
  std::string message;
  std::optional<int> status;
  // Null when the body carries no separate code, as in the degraded answers, where error is a
  // plain string or missing.
  Json error_code;
  // False when the body is not a JSON object: an array, HTML or nothing at all.
  bool has_payload;
};

// Lets a row send a body that is not a JSON object. The type defaults to JSON, so the empty 204 is
// called non-JSON because of its body, not its header.
net::Response raw(int status, std::string body, std::string type = "application/json") {
  net::Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers.set("Content-Type", type);
  return response;
}

TEST(Transport, MapsEveryFailedAnswerToOneErrorType) {
  const std::string hint = "run `brevane doctor`; the COM client may not match ZURAZA-3D";
  // The message falls back in steps: the error's own message, then its code when the message is
  // empty, as in the 422 row. A degraded 503 gives service_degraded plus the hint, also when error
  // is missing, and drops the colon when the hint is empty. A body that is not a JSON object gives
  // a text made from method, path and, except for the 200 array, the status.
  const std::vector<ErrorCase> cases = {
      {"404 envelope", net::json_response({{"ok", false}, {"error", {{"code", "not_found"}, {"message", "GOST not found: X"}}}}, 404),
       "GOST not found: X", 404, "not_found", true},
      {"422 empty message", net::json_response({{"ok", false}, {"error", {{"code", "invalid_request"}, {"message", ""}}}}, 422),
       "invalid_request", 422, "invalid_request", true},
      {"401", net::json_response({{"ok", false}, {"error", {{"code", "unauthorized"}, {"message", "invalid API key"}}}}, 401),
       "invalid API key", 401, "unauthorized", true},
      {"409", net::json_response({{"ok", false}, {"error", {{"code", "runner_busy"}, {"message", "runner is busy"}}}}, 409),
       "runner is busy", 409, "runner_busy", true},
      {"413", net::json_response({{"ok", false}, {"error", {{"code", "payload_too_large"}, {"message", "code too large"}}}}, 413),
       "code too large", 413, "payload_too_large", true},
      {"503 degraded", net::json_response({{"ok", false}, {"error", "service_degraded"}, {"reason", "worker_crash_loop"}, {"hint", hint}}, 503),
       "service_degraded: " + hint, 503, nullptr, true},
      {"503 degraded without error", net::json_response({{"ok", false}, {"reason", "worker_crash_loop"}, {"hint", hint}}, 503),
       "service_degraded: " + hint, 503, nullptr, true},
      {"503 degraded empty hint", net::json_response({{"error", "service_degraded"}, {"reason", "worker_crash_loop"}, {"hint", ""}}, 503),
       "service_degraded", 503, nullptr, true},
      {"500 array", raw(500, "[1, 2]"), "GET /v1/probe failed with HTTP 500", 500, nullptr, false},
      {"502 html", raw(502, "<html>bad gateway</html>", "text/html"), "GET /v1/probe returned non-JSON HTTP 502", 502, nullptr, false},
      {"204 empty", raw(204, ""), "GET /v1/probe returned non-JSON HTTP 204", 204, nullptr, false},
      {"200 array", raw(200, "[]"), "GET /v1/probe returned non-object JSON", 200, nullptr, false},
  };
  FakeService hosted;
  EnvLog log;
  // Autostart is on, so the empty start log checked below has meaning: an answer with an error
  // status still proves that the service can be reached.
  Transport transport(settings(hosted.url(), hosted.url()), std::make_shared<net::HttpClient>(), "sess_t", true,
                      test_env(log));
  for (const auto& c : cases) {
    // Registering the route again replaces its answer, while the request log keeps growing. c
    // refers into cases, which outlives the loop.
    hosted.on("GET", "/v1/probe", [&c](const net::Request&, int) { return c.answer; });
    try {
      transport.request("GET", "hosted", "/v1/probe");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const BrevaneError& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
      EXPECT_EQ(e.status_code(), c.status) << c.name;
      EXPECT_EQ(e.error_code(), c.error_code) << c.name;
      EXPECT_EQ(e.payload().is_object(), c.has_payload) << c.name;
    }
  }
  EXPECT_EQ(hosted.seen("GET", "/v1/probe").size(), cases.size()) << "an error status is never resent";
  EXPECT_TRUE(log.starts.empty());
  // ok false in a 200 object is a result for the caller to read, not a transport error.
  hosted.on_json("GET", "/v1/probe", {{"ok", false}, {"valid", false}});
  EXPECT_EQ(transport.request("GET", "hosted", "/v1/probe")["valid"], false);
}

TEST(Transport, RefusedTargetIsStartedOnceAndTheRequestResentToTheFreshAddress) {
  FakeService started;
  started.on_json("GET", "/v1/manifest", {{"ok", true}, {"served", {{"node_count", 3}}}});
  started.on_json("POST", "/v1/setup", {{"ok", true}, {"state", {{"open_documents", 0}}}});
  EnvLog log;
  // The address that the resolution after the start will find, as if the started service had
  // published it.
  log.hosted_after_start = started.url();
  const std::string dead = refused_url();
  // Both clients share this one settings object, and the start writes the new URLs into it, so
  // sibling reaches the service without a start of its own.
  auto config = settings(dead, dead);
  Client client({.config = config, .env = test_env(log)});
  Client sibling({.config = config, .env = test_env(log)});

  EXPECT_EQ(client.manifest().raw["served"]["node_count"], 3);
  EXPECT_EQ(log.starts, std::vector<bool>{true});
  EXPECT_EQ(config->hosted_url, started.url());
  // runner_after_start is not set yet, so the runner's address falls back to the default.
  EXPECT_EQ(config->runner_url, config::DEFAULT_RUNNER_URL) << "both URLs come from the fresh resolution";
  EXPECT_EQ(started.seen("GET", "/v1/manifest").size(), 1u);
  EXPECT_EQ(started.seen("GET", "/healthz").size(), 1u) << "the health wait polls the fresh address";
  sibling.manifest();
  EXPECT_EQ(started.seen("GET", "/v1/manifest").size(), 2u) << "a client on the same settings sees the new URL";

  // This refusal comes after the hosted target's one start is used up, so the error reaches the
  // caller. It has neither status nor payload, because no answer was received.
  config->hosted_url = dead;
  try {
    client.manifest();
    FAIL() << "expected BrevaneError";
  } catch (const BrevaneError& e) {
    EXPECT_STREQ(e.what(), "hosted service unavailable");
    EXPECT_FALSE(e.status_code());
    EXPECT_TRUE(e.payload().is_null());
  }
  EXPECT_EQ(log.starts.size(), 1u) << "one autostart per target per client";

  // Starts are counted per target: the runner has not used its own yet, so setup() succeeds after
  // a second start.
  config->runner_url = dead;
  log.runner_after_start = started.url();
  log.hosted_after_start = dead;
  EXPECT_EQ(client.setup().state["open_documents"], 0);
  EXPECT_EQ(log.starts, (std::vector<bool>{true, true}));
}

TEST(Transport, TheHealthWaitOutlastsAGraphStillLoading) {
  FakeService started;
  // Calls 1 and 2 answer ok but not loaded; call 3 is loaded. The wait must look past ok, or the
  // manifest request would go out too early. Three polls leave two pauses between them.
  started.on("GET", "/healthz", [](const net::Request&, int call) {
    return net::json_response({{"ok", true}, {"loaded", call > 2}, {"graph_loaded", call > 2}});
  });
  started.on_json("GET", "/v1/manifest", {{"ok", true}, {"served", {{"node_count", 3}}}});
  EnvLog log;
  log.hosted_after_start = started.url();
  const std::string dead = refused_url();
  Client client({.config = settings(dead, dead), .env = test_env(log)});
  EXPECT_EQ(client.manifest().raw["served"]["node_count"], 3);
  EXPECT_EQ(started.seen("GET", "/healthz").size(), 3u);
  EXPECT_EQ(log.pauses, (std::vector<double>{0.05, 0.05})) << "short polls while loading";
}

TEST(Transport, WithoutAutostartARefusedRequestFailsAtOnce) {
  EnvLog log;
  const std::string dead = refused_url();
  Client client({.config = settings(dead, dead), .autostart = false, .env = test_env(log)});
  // The inner try checks the text and rethrows; the macro around it then checks the type, and that
  // something was thrown at all.
  EXPECT_THROW(
      {
        try {
          client.run("x");
        } catch (const BrevaneError& e) {
          EXPECT_STREQ(e.what(), "runner service unavailable");
          throw;
        }
      },
      BrevaneError);
  EXPECT_TRUE(log.starts.empty());
  EXPECT_TRUE(client.transport().autostart_attempted().empty());
}

// An address the user gave that does not answer is the error: nothing is
// started and nothing is sent elsewhere.
TEST(Transport, AGivenAddressThatDoesNotAnswerIsNeverReplaced) {
  const std::string dead = refused_url();
  const std::pair<config::Origin, std::string> cases[] = {
      {config::Origin::argument, "the address given explicitly (--hosted-url)"},
      {config::Origin::environment, "the address in ZURAZA_CONTEXT_URL"},
      {config::Origin::file, "the address in /home/u/.config/BREVANE/config.json"},
  };
  for (const auto& [origin, where] : cases) {
    EnvLog log;
    // Autostart is left on, so the empty start log shows that the origin of the address is what
    // holds a start back. The config file path is passed in all three rows but appears in the
    // message only when the address came from that file.
    Client client({.config = settings(dead, dead),
                   .origins = {.hosted_url = origin, .config_file = "/home/u/.config/BREVANE/config.json"},
                   .env = test_env(log)});
    try {
      client.manifest();
      ADD_FAILURE() << where;
    } catch (const BrevaneError& e) {
      EXPECT_EQ(std::string(e.what()), "hosted service unavailable: nothing answers at " + dead + ", " + where +
                                           "; the local services are started only when no address is set");
    }
    EXPECT_TRUE(log.starts.empty()) << where;
    EXPECT_EQ(client.config().hosted_url, dead);
  }
}

// The built-in default addresses came from no one: nothing is sent there.
// The folder's service is started first and the request goes to what it
// published; without a start, or when nothing was published, nothing is sent.
TEST(Transport, TheDefaultAddressIsNeverTried) {
  FakeService started;
  started.on_json("GET", "/v1/manifest", {{"ok", true}});
  // Makes new settings on each call, because a start overwrites the URLs in the object and a
  // shared one would no longer hold the defaults.
  const auto defaults = [] { return settings(config::DEFAULT_HOSTED_URL, config::DEFAULT_RUNNER_URL); };
  {
    EnvLog log;
    log.hosted_after_start = started.url();
    Client client({.config = defaults(), .env = test_env(log)});
    client.manifest();
    EXPECT_EQ(log.starts, std::vector<bool>{true}) << "started before anything was sent";
    EXPECT_EQ(started.seen("GET", "/v1/manifest").size(), 1u);
  }
  // Both values end in the same message: with autostart off nothing is started, and with it on the
  // start happens but no address is published.
  for (const bool autostart : {false, true}) {
    EnvLog log;  // resolution after the start still finds nothing
    ClientEnv env = test_env(log);
    // Limits any wait after a start that leads nowhere, so the test stays short.
    env.health_wait_s = 0.2;
    Client client({.config = defaults(), .autostart = autostart, .env = env});
    try {
      client.run("def run(app):\n    return 1\n");
      ADD_FAILURE() << "expected BrevaneError";
    } catch (const BrevaneError& e) {
      EXPECT_STREQ(e.what(), "runner service unavailable: no service of the application folder is running");
    }
    EXPECT_EQ(log.starts.size(), autostart ? 1u : 0u);
  }
}

// The autostart for one target takes what the folder published for the
// other only where the user gave no address.
TEST(Transport, AnAutostartKeepsTheAddressGivenForTheOtherTarget) {
  FakeService given, started_runner, started_hosted;
  given.on_json("GET", "/v1/manifest", {{"ok", true}});
  started_runner.on_json("POST", "/v1/run", {{"ok", true}, {"status", "pass"}});
  for (const config::Origin origin : {config::Origin::argument, config::Origin::environment, config::Origin::file}) {
    EnvLog log;
    // The start publishes an address for both targets. Only the runner's may be taken: its default
    // address came from no one, while the hosted one was given.
    log.runner_after_start = started_runner.url();
    log.hosted_after_start = started_hosted.url();
    Client client({.config = settings(given.url(), config::DEFAULT_RUNNER_URL),
                   .origins = {.hosted_url = origin},
                   .env = test_env(log)});
    client.run("def run(app):\n    return 1\n");
    EXPECT_EQ(log.starts, std::vector<bool>{true});
    EXPECT_EQ(client.config().runner_url, started_runner.url());
    EXPECT_EQ(client.config().hosted_url, given.url());
    EXPECT_TRUE(client.transport().origins().address_given("hosted"));
    client.manifest();
  }
  // One manifest call for each of the three origins; the fakes outlive the loop, so their logs add
  // up.
  EXPECT_EQ(given.seen("GET", "/v1/manifest").size(), 3u);
  EXPECT_TRUE(started_hosted.seen("GET", "/v1/manifest").empty());
}

TEST(Transport, FailingStartSkipsTheWaitAndStillResendsOnce) {
  FakeService hosted;
  EnvLog log;
  ClientEnv env = test_env(log);
  // This exception must not reach the caller: the client still looks up the addresses again and
  // tries once more.
  env.start_services = [](const config::Config&, bool) -> StartWatch { throw std::runtime_error("no application folder"); };
  env.resolve = [&hosted](const Text&) {
    config::Resolved fresh;
    fresh.config.hosted_url = hosted.url();
    fresh.origins.hosted_url = config::Origin::discovery;
    return fresh;
  };
  hosted.on_json("GET", "/v1/gost/report", {{"ok", true}});
  Client client({.config = settings(refused_url(), refused_url()), .env = env});
  EXPECT_EQ(client.gost_report().status, "gost_report");
  // The failed start returned no watch and so nothing to wait for; the request goes straight to
  // the fresh address without a health poll.
  EXPECT_TRUE(hosted.seen("GET", "/healthz").empty());
}

TEST(Transport, AStartedServiceThatEndsStopsTheWaitAndNamesWhy) {
  EnvLog log;
  ClientEnv env = test_env(log);
  // Ten minutes of allowed wait, so an early end can only come from the watch.
  env.health_wait_s = 600.0;
  env.start_services = [](const config::Config&, bool start_runner) -> StartWatch {
    EXPECT_TRUE(start_runner) << "one combined service serves both targets";
    // A text in the watch's answer means that the started service has ended. It stops the wait and
    // becomes the tail of the error message.
    return [] { return std::optional<std::string>("start-up failed: Graph not found (log: /app/x.err.log)"); };
  };
  const std::string dead = refused_url();
  Client client({.config = settings(dead, dead), .env = env});
  try {
    client.manifest();
    FAIL() << "expected BrevaneError";
  } catch (const BrevaneError& e) {
    EXPECT_STREQ(e.what(), "hosted service unavailable: start-up failed: Graph not found (log: /app/x.err.log)");
  }
  EXPECT_TRUE(log.pauses.empty()) << "no wait once the started service has ended";
}

TEST(Transport, APostThatTimedOutIsNeverSentAgain) {
  FakeService slow;
  slow.on("POST", "/v1/run", [](const net::Request&, int) {
    // Three seconds against the 1.0 s limit set below, so the client gives up while the service is
    // still at work.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    return net::json_response({{"ok", true}, {"status", "pass"}});
  });
  slow.on("GET", "/v1/slow", [](const net::Request&, int call) {
    // Only the first GET is slow; its repeat is answered at once and reports call 2.
    if (call == 1) std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    return net::json_response({{"ok", true}, {"call", call}});
  });
  EnvLog log;
  // After a start both addresses lead back to this same service, so a wrongly repeated POST would
  // show up in its log.
  log.hosted_after_start = slow.url();
  log.runner_after_start = slow.url();
  Transport transport(settings(slow.url(), slow.url()), std::make_shared<net::HttpClient>(), "sess_t", true,
                      test_env(log));
  try {
    transport.request("POST", "runner", "/v1/run", {.timeout_s = 1.0, .json = Json{{"code", "x"}}});
    FAIL() << "expected BrevaneError";
  } catch (const BrevaneError& e) {
    // The service may already have carried out a POST that timed out, so the message claims no
    // more than a missing answer, and no start follows.
    EXPECT_STREQ(e.what(), "runner service did not answer POST /v1/run in time");
  }
  EXPECT_TRUE(log.starts.empty());
  EXPECT_EQ(slow.seen("POST", "/v1/run").size(), 1u);
  // A GET is safe to repeat: it counts as an unreachable service.
  EXPECT_EQ(transport.request("GET", "hosted", "/v1/slow", {.timeout_s = 1.0})["call"], 2);
  EXPECT_EQ(log.starts, std::vector<bool>{true});
}

TEST(Transport, ALongRunWaitsForItsOwnTimeLimit) {
  FakeService runner;
  runner.on("POST", "/v1/run", [](const net::Request&, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return net::json_response({{"ok", true}, {"status", "pass"}, {"result_repr", "42"}});
  });
  auto config = settings(refused_url(), runner.url());
  // Shorter than the 1.5 s the answer takes, so the run could not pass on this limit. The 30 s
  // asked for the run must lengthen the client's own wait too.
  config->runner_timeout_s = 1;
  EnvLog log;
  Client client({.config = config, .env = test_env(log)});
  const RunResult run = client.run("def run(app):\n    return 42\n", {.timeout_s = 30});
  EXPECT_EQ(run.status, "pass");
  EXPECT_EQ(runner.seen("POST", "/v1/run").size(), 1u);
  EXPECT_TRUE(log.starts.empty());
}

TEST(Transport, AResentUploadCarriesTheWholeFile) {
  FakeService hosted;
  hosted.on_json("POST", "/v1/verify-code", {{"ok", true}, {"verified", true}});
  EnvLog log;
  log.hosted_after_start = hosted.url();
  const std::string dead = refused_url();
  Client client({.config = settings(dead, dead), .env = test_env(log)});
  // The Cyrillic letter takes two bytes in UTF-8, which would expose a length counted in letters;
  // the 100000 filler characters would expose a resend that starts where the first try stopped.
  const std::string script = "def run(app):\n    return 'я'\n" + std::string(100000, '#') + "\n";
  testing_support::TempDir dir;
  // The nested folders show that only the last part of the path is sent as the file name.
  const auto file = dir.write("deep/er/script.py", script);
  EXPECT_EQ(client.verify_file(file).status, "verified");
  const auto sent = hosted.seen("POST", "/v1/verify-code");
  // The first try was refused before a service saw it, so this one entry is the resend.
  ASSERT_EQ(sent.size(), 1u);
  const auto form = net::parse_multipart_form(*sent[0].headers.get("content-type"), sent[0].body);
  ASSERT_TRUE(form.get("file"));
  EXPECT_EQ(form.get("file")->data, script);
  EXPECT_EQ(form.get("file")->filename, "script.py");
  EXPECT_EQ(form.get("file")->content_type, "text/x-python");
}

}  // namespace
}  // namespace brevane::client

namespace brevane::client {
namespace {

TEST(ClientLifetime, CloseReleasesOnlyTheClientsOwnSession) {
  testing::FakeService hosted;
  hosted.on_json("GET", "/v1/gost/report", {{"ok", true}});
  testing::EnvLog log;
  auto caller_session = std::make_shared<net::HttpClient>();
  Client borrowing({.config = testing::settings(hosted.url(), hosted.url()), .session = caller_session,
                    .env = testing::test_env(log)});
  // The session was passed in, so close() must leave it open, and the client can go on using it.
  borrowing.close();
  EXPECT_EQ(borrowing.gost_report().status, "gost_report") << "a caller's session stays open";
  Client owning({.config = testing::settings(hosted.url(), hosted.url()), .env = testing::test_env(log)});
  owning.close();
  // Using a client after it closed its own session is a programming error, hence logic_error and
  // not BrevaneError.
  EXPECT_THROW(owning.gost_report(), std::logic_error);
  EXPECT_EQ(caller_session->get(hosted.url() + "/v1/gost/report").status, 200);
}

TEST(ClientLifetime, FromEnvReadsTheEnvironmentAloneAndSkipsAbsentOverrides) {
  // nullopt stands for a variable that is not set, so a value from the machine running the test
  // cannot upset the check for the default URL below.
  testing_support::EnvGuard env({{"ZURAZA_CONTEXT_URL", std::nullopt},
                                 {"ZURAZA_RUNNER_URL", " http://127.0.0.1:5// "},
                                 {"ZURAZA_TIMEOUT_S", "9"},
                                 {"ZURAZA_SESSION_ID", "sess_fromenv"}});
  // An override without a value gives way to the environment, while the 7 beats the 9 set there.
  Client client = Client::from_env({.runner_url = std::nullopt, .timeout_s = 7});
  EXPECT_EQ(client.config().hosted_url, config::DEFAULT_HOSTED_URL);
  // Blanks around the value and slashes at its end are trimmed.
  EXPECT_EQ(client.config().runner_url, "http://127.0.0.1:5");
  EXPECT_EQ(client.config().timeout_s, 7);
  EXPECT_EQ(client.session_id(), "sess_fromenv");
  EXPECT_TRUE(client.transport().autostart());
}

}  // namespace
}  // namespace brevane::client

namespace brevane::client {
namespace {

// Accepts connections, reads the request's first bytes and closes without
// an answer, as a service that dies mid-request does.
class DroppingPeer {
 public:
  // Port 0 lets the system choose a free port, which url() then reads back.
  DroppingPeer() : socket_(net::ListenSocket::bind_tcp4("127.0.0.1", 0)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{socket_.fd(), POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again when no client comes. With accept()
        // alone the thread would block, and the join in the destructor with it.
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int connection = ::accept(socket_.fd(), nullptr, nullptr);
        if (connection < 0) continue;
        char buffer[512];
        (void)::recv(connection, buffer, sizeof buffer, 0);
        ++dropped_;  // before the close, which is what the client sees
        ::close(connection);
      }
    });
  }
  ~DroppingPeer() {
    // Must come before the join, or the thread would not leave its loop. The join itself is needed
    // because destroying a joinable std::thread ends the program.
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_.port()); }
  int dropped() const { return dropped_; }

 private:
  net::ListenSocket socket_;
  // This flag is set by the test's thread and read by the peer's, and dropped_ goes the other way,
  // so both are atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

TEST(Transport, ADroppedConnectionResendsAGetButNeverAPost) {
  DroppingPeer dying;
  testing::FakeService fresh;
  fresh.on_json("GET", "/v1/manifest", {{"ok", true}});
  testing::EnvLog log;
  log.hosted_after_start = fresh.url();
  Client client({.config = testing::settings(dying.url(), dying.url()), .env = testing::test_env(log)});
  try {
    client.run("def run(app):\n    return 1\n");
    FAIL() << "expected BrevaneError";
  } catch (const BrevaneError& e) {
    EXPECT_STREQ(e.what(), "runner service dropped POST /v1/run before answering");
  }
  // The peer had accepted the POST and could have acted on it, so the request is not repeated.
  EXPECT_EQ(dying.dropped(), 1);
  EXPECT_TRUE(log.starts.empty());
  EXPECT_EQ(client.manifest().ok, true);
  EXPECT_EQ(log.starts, std::vector<bool>{true});
  // One drop for the POST and one for the first try of the GET, whose repeat went to the fresh
  // address.
  EXPECT_EQ(dying.dropped(), 2);
}

}  // namespace
}  // namespace brevane::client
