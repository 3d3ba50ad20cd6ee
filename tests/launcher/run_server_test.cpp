/*
 * Covers the launcher's command line and the discovery entries it builds for each kind of service.
 * Parsing is checked through its defaults, its accepted forms and the ExitRequest thrown on bad
 * usage. Entries are checked for their urls, their mode and which of them receive the runner's
 * token. No server is started: the functions are called directly.
 */
#include "launcher/run_server.h"

#include "brevane/runtime/exit_request.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace launcher::run_server {
namespace {

using nlohmann::ordered_json;

using brevane::runtime::ExitRequest;

TEST(RunServerTest, ParsesTheKindAndOptions) {
  auto defaults = parse_arguments({"context"});
  EXPECT_EQ(defaults.kind, "context");
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_EQ(defaults.port, 0);
  EXPECT_FALSE(defaults.app_dir);

  // Options may stand on either side of the kind, and a value may follow its option after a space
  // or an equals sign.
  auto given = parse_arguments({"--host", "localhost", "combined", "--port=8765", "--app-dir", "/srv/app"});
  EXPECT_EQ(given.kind, "combined");
  EXPECT_EQ(given.host, "localhost");
  EXPECT_EQ(given.port, 8765);
  EXPECT_EQ(given.app_dir, std::filesystem::path("/srv/app"));
}

TEST(RunServerTest, UsageErrorsEndWithStatus2AndTheUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "the following arguments are required: kind"},
      {{"web"}, "argument kind: invalid choice: 'web' (choose from 'combined', 'context', 'runner')"},
      {{"context", "--port", "x"}, "argument --port: invalid int value: 'x'"},
      {{"context", "--port"}, "argument --port: expected one argument"},
      {{"context", "--verbose"}, "unrecognized arguments: --verbose"},
      {{"context", "runner"}, "unrecognized arguments: runner"},
  };
  for (const auto& [args, error] : cases) {
    try {
      // Every case must throw; returning normally reaches the failure on the next line.
      parse_arguments(args);
      ADD_FAILURE() << error;
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status(), 2);
      // rfind with position 0 can match only at the start, so this is a prefix test: the usage
      // comes first and the error on a later line of its own.
      EXPECT_EQ(e.message().rfind("usage: serve.run_server [-h]", 0), 0u);
      EXPECT_NE(e.message().find("\nserve.run_server: error: " + error), std::string::npos) << e.message();
    }
  }
}

TEST(RunServerTest, EntriesOfEachKind) {
  const auto pid = static_cast<std::int64_t>(::getpid());
  EXPECT_EQ(_base_url("localhost", 8000), "http://localhost:8000");
  // The whole object is compared, so an extra key, such as a token nobody passed, fails here too.
  EXPECT_EQ(_entries("context", "http://h:1"),
            (nlohmann::ordered_json{{"context", {{"url", "http://h:1"}, {"pid", pid}, {"transport", "tcp"}, {"mode", "split"}}}}));
  const auto combined = _entries("combined", "http://h:1");
  // The mode tells how a half is served: "split" when alone, "combined" when mounted under /ctx or
  // /run. The combined entry itself has none.
  EXPECT_EQ(combined["combined"].contains("mode"), false);
  EXPECT_EQ(combined["context"]["url"], "http://h:1/ctx");
  EXPECT_EQ(combined["runner"]["url"], "http://h:1/run");
  EXPECT_EQ(combined["runner"]["mode"], "combined");
  // _entries does not validate the kind: a name it does not know is treated as the runner.
  // Rejecting bad kinds is the parser's job, as the 'web' case above shows.
  EXPECT_EQ(_entries("anything", "http://h:1").begin().key(), "runner");
  EXPECT_FALSE(combined["runner"].contains("token"));
  // A token the runner made goes to the entries that run code, and only there.
  const auto published = _entries("combined", "http://h:1", "t0k");
  EXPECT_EQ(published["combined"]["token"], "t0k");
  EXPECT_EQ(published["runner"]["token"], "t0k");
  EXPECT_FALSE(published["context"].contains("token"));
  EXPECT_EQ(_entries("runner", "http://h:1", "t0k")["runner"]["token"], "t0k");
  // The context service gets no token even when one is passed for it alone.
  EXPECT_FALSE(_entries("context", "http://h:1", "t0k")["context"].contains("token"));
}

}  // namespace
}  // namespace launcher::run_server
