// The real `brevane-runtime brevane.mcp_server`, driven over its standard
// streams in both framings, with the services of a temporary application
// folder started on demand by its first tool call.
#include "brevane/mcp/framing.h"
#include "brevane/process/process_manager.h"
#include "testing/app_folder.h"
#include "testing/child_environment.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace brevane::mcp {
namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;
using testing_support::TempDir;

// An application folder running the real runtime over the bundled
// knowledge base, with a configuration folder of its own.
class Workspace {
 public:
  Workspace() { testing_support::link_real_runtime(app()); }
  ~Workspace() { run_brevane({"down", "--app-dir", app().string()}); }
  fs::path app() const { return tmp_.path() / "app"; }
  fs::path write(const std::string& name, const std::string& text) const { return tmp_.write(name, text); }

  pm::Environment environment() const {
    auto env = testing_support::isolated_environment(pm::current_environment());
    env["ZURAZA_APP_DIR"] = app().string();
    env["XDG_CONFIG_HOME"] = (tmp_.path() / "config").string();
    env["ZURAZA_FEEDBACK_DIR"] = (tmp_.path() / "feedback").string();
    return env;
  }
  pm::CompletedProcess run(const std::vector<std::string>& cmd, const std::string& input) const {
    pm::RunOptions options;
    options.capture_output = true;
    options.input = input;
    options.timeout = std::chrono::seconds(120);
    options.env = environment();
    options.cwd = tmp_.path();
    return pm::run_hidden(cmd, options);
  }
  pm::CompletedProcess serve(const std::string& input) const {
    return run({BREVANE_RUNTIME_EXE, "brevane.mcp_server", "ignored-argument"}, input);
  }
  void run_brevane(const std::vector<std::string>& args) const {
    std::vector<std::string> cmd{BREVANE_RUNTIME_EXE, "brevane.__main__"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    run(cmd, "");
  }

 private:
  TempDir tmp_;
};

std::string frame(const Json& message) {
  const std::string body = message.dump();
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Every byte of `output` belongs to a frame; the bodies in order.
std::vector<Json> frames_only(const std::string& output) {
  std::vector<Json> bodies;
  for (std::size_t at = 0; at < output.size();) {
    const std::string prefix = "Content-Length: ";
    EXPECT_EQ(output.compare(at, prefix.size(), prefix), 0) << "stray bytes at " << at << ": " << output.substr(at, 80);
    if (output.compare(at, prefix.size(), prefix) != 0) break;
    const auto end = output.find("\r\n\r\n", at);
    const auto length = std::stoul(output.substr(at + prefix.size(), end - at - prefix.size()));
    bodies.push_back(Json::parse(output.substr(end + 4, length)));
    at = end + 4 + length;
  }
  return bodies;
}

Json call(int id, const std::string& tool, const Json& arguments) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
}

Json tool_body(const Json& reply) { return Json::parse(reply["result"]["content"][0]["text"].get<std::string>()); }

// A damaged credentials file is named on standard error, never among the frames.
TEST(McpExe, ADamagedCredentialsFileIsNamedOnStandardError) {
  Workspace ws;
  const fs::path credentials = ws.write("config/BREVANE/credentials.json", "{\"BREVANE/api_key\": ");
  const auto done = ws.serve(frame({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}));
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  EXPECT_NE(done.stderr_text.find("brevane.mcp_server: warning: credentials file is not valid JSON: " +
                                  credentials.string() + "; no token stored there is read\n"),
            std::string::npos)
      << done.stderr_text;
  const auto replies = frames_only(done.stdout_text);
  ASSERT_EQ(replies.size(), 1u) << done.stdout_text;
  EXPECT_EQ(replies[0]["id"], 1);
}

TEST(McpExe, ToolsThroughTheRealServicesWithFramesOnlyOnStandardOutput) {
  Workspace ws;
  const auto faulty = ws.write("faulty.py", "def run(app):\n    return app.NoSuchMember7\n");
  const std::string input =
      frame({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2024-11-05"}}}}) +
      frame({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}) +
      frame({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}) +
      frame(call(3, "zuraza_context", {{"task", "открыть активный документ"}, {"k", "3"}})) +
      frame(call(4, "zuraza_verify_code", {{"code", "def run(app):\n    return app.ActiveDocument\n"}})) +
      frame(call(5, "zuraza_verify_file", {{"path", faulty.string()}})) +
      frame(call(6, "zuraza_classify_runtime",
                 {{"runner_result", {{"ok", false}, {"status", "exec_error"}, {"exception_type", "AttributeError"},
                                     {"message", "NoSuchMember7"}}},
                  {"code", "def run(app):\n    return app.NoSuchMember7\n"}})) +
      frame(call(7, "zuraza_verify_file", {{"path", "does-not-exist.py"}})) +
      frame(call(8, "zuraza_nope", Json::object())) +
      frame({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "resources/list"}});
  const auto done = ws.serve(input);
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  const auto replies = frames_only(done.stdout_text);
  ASSERT_EQ(replies.size(), 9u) << done.stdout_text << done.stderr_text;
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(replies[1]["result"]["tools"].size(), 8u);

  const Json context = tool_body(replies[2]);
  EXPECT_EQ(context["ok"], true) << context.dump();
  EXPECT_EQ(context["status"], "context");
  EXPECT_NE(context["feedback"].get<std::string>().find("IApplication"), std::string::npos);
  EXPECT_EQ(tool_body(replies[3])["ok"], true);
  const Json faulty_body = tool_body(replies[4]);
  EXPECT_FALSE(replies[4]["result"].contains("isError"));
  EXPECT_EQ(faulty_body["ok"], false) << faulty_body.dump();
  EXPECT_NE(faulty_body["feedback"].get<std::string>().find("NoSuchMember7"), std::string::npos);
  EXPECT_TRUE(tool_body(replies[5])["raw"].contains("classification")) << replies[5].dump();
  EXPECT_EQ(replies[6]["result"]["isError"], true) << replies[6].dump();
  EXPECT_EQ(tool_body(replies[6])["error"], "cannot read the script: does-not-exist.py: No such file or directory");
  EXPECT_EQ(tool_body(replies[7])["error"], "unknown tool: zuraza_nope");
  EXPECT_EQ(replies[8]["error"]["code"], -32601);
}

// A script the translation to C# does not cover passes, and both the tool
// text and the command line say in one line that it was not compiled, and why.
TEST(McpExe, AnUncompiledScriptSaysSoInTheToolTextAndOnTheCommandLine) {
  Workspace ws;
  const std::string loop = "def run(app):\n    for d in app.Documents:\n        del d\n";
  const std::string note =
      "Structural check did not run: the translation to C# does not cover a del statement (line 3), so the C# compiler "
      "did not check this script; only the static checks ran.";
  const auto done = ws.serve(
      frame({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2024-11-05"}}}}) +
      frame(call(2, "zuraza_verify_code", {{"code", loop}})));
  const auto replies = frames_only(done.stdout_text);
  ASSERT_EQ(replies.size(), 2u) << done.stdout_text << done.stderr_text;
  const Json body = tool_body(replies[1]);
  EXPECT_EQ(body["ok"], true) << body.dump();
  EXPECT_EQ(body["status"], "unverified");
  EXPECT_TRUE(body["feedback"].get<std::string>().starts_with(note + "\n")) << body["feedback"];

  const auto script = ws.write("loop.py", loop);
  const auto cli = ws.run({std::string(BREVANE_TEST_APP_DIR) + "/brevane", "verify", "--file", script.string()}, "");
  EXPECT_EQ(cli.returncode, 0) << cli.stderr_text;
  EXPECT_TRUE(cli.stdout_text.starts_with(note + "\n")) << cli.stdout_text;
}

TEST(McpExe, NewlineFraming) {
  Workspace ws;
  const auto lines = ws.serve("{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"tools/list\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(lines.returncode, 0);
  const auto first_end = lines.stdout_text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(Json::parse(lines.stdout_text.substr(0, first_end))["result"]["tools"].size(), 8u);
  EXPECT_EQ(lines.stdout_text.substr(first_end + 1), "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n");

  EXPECT_EQ(ws.serve("").returncode, 0);
}

TEST(McpExe, BadMessagesAreAnsweredAndTheServerGoesOn) {
  Workspace ws;
  const auto done = ws.serve("Content-Length: 3\r\n\r\n[1]" "Content-Length: -5\r\n\r\n{}" "\r\n"
                             "Content-Length: 4\r\n\r\n\"\xff\xfe\"" "Content-Length: 0\r\n\r\n" "Content-Length: 4\r\n\r\nnull" +
                             frame({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/list"}}));
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  const auto replies = frames_only(done.stdout_text);
  ASSERT_EQ(replies.size(), 6u) << done.stdout_text;
  const int codes[] = {INVALID_REQUEST, PARSE_ERROR, PARSE_ERROR, PARSE_ERROR, INVALID_REQUEST};
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(replies[i]["id"], nullptr);
    EXPECT_EQ(replies[i]["error"]["code"], codes[i]) << replies[i].dump();
  }
  EXPECT_EQ(replies[5]["id"], 7);
  EXPECT_EQ(replies[5]["result"]["tools"].size(), 8u);
}

// Every byte of `output` belongs to a JSON line; the messages in order.
std::vector<Json> lines_only(const std::string& output) {
  std::vector<Json> messages;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto parsed = Json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "stray bytes: " << line.substr(0, 80);
    messages.push_back(parsed);
  }
  return messages;
}

std::string raw_frame(const std::string& body, const std::string& header = "Content-Length") {
  return header + ": " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One kind of broken message: the error code of its one answer (0: it costs
// none), and whether it ends in a body whose length the reader cannot know.
struct BrokenKind {
  std::string what;
  std::string bytes;
  int code;
  bool open_body = false;
};

// The header blocks without a usable length, and the kinds of broken
// messages the server has been taken through before.
std::vector<BrokenKind> broken_kinds() {
  const std::string ping = R"({"jsonrpc": "2.0", "id": 12345, "method": "ping"})";
  const std::string length = "Content-Length: " + std::to_string(ping.size()) + "\r\n";
  return {
      {"no Content-Length", "Content-Type: application/json\r\n\r\n", PARSE_ERROR},
      {"no Content-Length, with its body", raw_frame(ping, "Content-Type"), PARSE_ERROR, true},
      {"Content-Length: -1", "Content-Length: -1\r\n\r\n", PARSE_ERROR},
      {"Content-Length: -1, with its body", "Content-Length: -1\r\n\r\n" + ping, PARSE_ERROR, true},
      {"a length beyond 64 bits", "Content-Length: 99999999999999999999\r\n\r\n", PARSE_ERROR},
      {"a length beyond 64 bits, with its body", "Content-Length: 99999999999999999999\r\n\r\n" + ping, PARSE_ERROR, true},
      {"two Content-Length lines, the first true", length + "Content-Length: 90\r\n\r\n" + ping, PARSE_ERROR, true},
      {"two Content-Length lines, neither true", "Content-Length: 7\r\nContent-Length: 90\r\n\r\n" + ping, PARSE_ERROR, true},
      {"two Content-Length lines, no body", "Content-Length: 7\r\nContent-Length: 90\r\n\r\n", PARSE_ERROR},
      {"a header without its blank line", length + ping, PARSE_ERROR},
      {"a header without its blank line or body", "Content-Length: 30\r\n", PARSE_ERROR},
      {"a header without its blank line, with a wrong length", "Content-Length: 7\r\n" + ping, PARSE_ERROR, true},
      {"a header value not ASCII", "X-Note: \xd0\xaf\r\n" + raw_frame("{}"), PARSE_ERROR},
      {"a header name not ASCII", "X-N\xc3\xb6te: 1\r\n" + raw_frame("{}"), PARSE_ERROR},
      {"a line not ASCII after the length", "Content-Length: 2\r\nX-N\xc3\xb6te: 1\r\n\r\n{}", PARSE_ERROR},
      {"a header not ASCII and no length", "X-Note: \xd0\xaf\r\n\r\n" + ping, PARSE_ERROR, true},
      {"Content-Length: 0", "Content-Length: 0\r\n\r\n", PARSE_ERROR},
      // The eleven kinds of the round before.
      {"a body that is no JSON", raw_frame("{nope"), PARSE_ERROR},
      {"a body that is no UTF-8", raw_frame("\"\xff\xfe\""), PARSE_ERROR},
      {"a batch", raw_frame(R"([{"id": 1, "method": "ping"}])"), INVALID_REQUEST},
      {"a negative length, with its body", "Content-Length: -5\r\n\r\n{\"id\": 1}", PARSE_ERROR, true},
      {"a line that is no JSON", "garbage\r\n", PARSE_ERROR},
      {"a JSON line cut short", "{\"id\": 1, \"method\": \"ping\"\n", PARSE_ERROR},
      {"a line that is an array", "[1, 2]\n", INVALID_REQUEST},
      {"a stray blank line", "\r\n", 0},
  };
}

std::string in_framing(const Json& message, bool frames) { return frames ? frame(message) : message.dump() + "\n"; }

Json ping_request(int id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}; }

// What the client sees: every byte in the framing it writes, the replies in order.
std::vector<Json> replies_in(const std::string& output, bool frames) {
  return frames ? frames_only(output) : lines_only(output);
}

// Each broken message followed by a valid request, in a client's framing:
// the broken one costs exactly its one answer, the request is answered, and
// every reply is in the client's framing.
TEST(McpExe, EachBrokenMessageIsAnsweredOnceAndTheNextRequestIsAnswered) {
  Workspace ws;
  const auto kinds = broken_kinds();
  for (const bool frames : {true, false}) {
    SCOPED_TRACE(frames ? "a client that writes frames" : "a client that writes lines");
    std::string input = in_framing({{"jsonrpc", "2.0"}, {"id", "init"}, {"method", "initialize"}}, frames);
    for (std::size_t i = 0; i < kinds.size(); ++i) input += kinds[i].bytes + in_framing(ping_request(int(i)), frames);
    const auto done = ws.serve(input);
    EXPECT_EQ(done.returncode, 0) << done.stderr_text;
    const auto replies = replies_in(done.stdout_text, frames);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0]["id"], "init");
    // Between the answers to requests i - 1 and i: the answer to broken message i.
    std::size_t after_previous = 1;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      SCOPED_TRACE(kinds[i].what);
      const auto answer = std::find_if(replies.begin() + after_previous, replies.end(),
                                       [&](const Json& reply) { return reply["id"] == int(i); });
      ASSERT_NE(answer, replies.end()) << "request " << i << " was not answered";
      const std::vector<Json> between(replies.begin() + after_previous, answer);
      EXPECT_EQ(between.size(), kinds[i].code != 0 ? 1u : 0u) << Json(between).dump();
      for (const Json& rejection : between) {
        EXPECT_EQ(rejection["id"], nullptr) << rejection.dump();
        EXPECT_EQ(rejection.value("error", Json::object()).value("code", 0), kinds[i].code) << rejection.dump();
      }
      EXPECT_EQ(answer->dump(), Json({{"jsonrpc", "2.0"}, {"id", int(i)}, {"result", Json::object()}}).dump());
      after_previous = static_cast<std::size_t>(answer - replies.begin()) + 1;
    }
    EXPECT_EQ(after_previous, replies.size());
  }
}

// Header lines that lacked their empty line, right before a whole frame;
// and a body of unknown length alone on its line, which a client that
// writes lines means as its next message.
TEST(McpExe, AFrameAfterABrokenHeaderAndALineAfterABrokenFrame) {
  Workspace ws;
  const std::string ping = ping_request(5).dump();
  const auto framed = frames_only(ws.serve("Content-Length: 30\r\n" + frame(ping_request(4)) +
                                           "Content-Length: -1\r\n\r\n" + ping + "\r\n" + frame(ping_request(6)))
                                      .stdout_text);
  ASSERT_EQ(framed.size(), 4u);
  EXPECT_EQ(framed[0]["error"]["code"], PARSE_ERROR);
  EXPECT_EQ(framed[1]["id"], 4);
  EXPECT_EQ(framed[2]["error"]["code"], PARSE_ERROR);
  EXPECT_EQ(framed[3]["id"], 6);  // 5 was the broken frame's body

  const auto lines =
      lines_only(ws.serve(ping_request(3).dump() + "\nContent-Length: -1\r\n\r\n" + ping + "\n").stdout_text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["error"]["code"], PARSE_ERROR);
  EXPECT_EQ(lines[2]["id"], 5);
}

// The body of a refused frame, pretty-printed over several lines, is
// skipped whole up to the next frame; a client that writes lines ends each
// message with its line feed, so the next line is its next message.
TEST(McpExe, ARefusedFramesBodyOverSeveralLinesCostsOneAnswer) {
  Workspace ws;
  const std::string pretty = "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 99,\n  \"method\": \"ping\"\n}";
  const std::string init = frame(ping_request(0));
  struct Case {
    std::string what;
    std::string input;
    bool frames;
  };
  const std::vector<Case> cases = {
      {"the first message", "Content-Length: abc\r\n\r\n" + pretty + frame(ping_request(1)), true},
      {"after a request", init + "Content-Type: text/plain\r\n\r\n" + pretty + "\r\n" + frame(ping_request(1)), true},
      {"a body cut short before the next frame", init + "Content-Length: -1\r\n\r\n{\n  \"a\": [1,\n" + frame(ping_request(1)),
       true},
      {"two lengths, the body over several lines",
       init + "Content-Length: 7\r\nContent-Length: 9\r\n\r\n" + pretty + frame(ping_request(1)), true},
      {"a body left open by a client that writes lines",
       ping_request(0).dump() + "\nContent-Length: abc\r\n\r\n{\"a\": [1,\n" + ping_request(1).dump() + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto done = ws.serve(c.input);
    EXPECT_EQ(done.returncode, 0) << done.stderr_text;
    const auto replies = replies_in(done.stdout_text, c.frames);
    const bool opens_with_request = c.input.starts_with(c.frames ? init : ping_request(0).dump());
    std::vector<Json> ids;
    for (const Json& reply : replies) ids.push_back(reply["id"]);
    EXPECT_EQ(Json(ids), opens_with_request ? Json({0, nullptr, 1}) : Json({nullptr, 1})) << done.stdout_text;
    for (const Json& reply : replies) {
      if (reply["id"].is_null()) {
        EXPECT_EQ(reply["error"]["code"], PARSE_ERROR) << reply.dump();
      }
    }
  }
}

// Before the client's first request, a broken message is answered in its
// own framing: a header named with bytes that are not ASCII opens a frame.
TEST(McpExe, ABrokenFirstMessageIsAnsweredInItsOwnFraming) {
  Workspace ws;
  const auto replies = frames_only(ws.serve("X-N\xc3\xb6te: 1\r\n" + raw_frame("{}") + frame(ping_request(2))).stdout_text);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["error"]["code"], PARSE_ERROR);
  EXPECT_EQ(replies[1]["id"], 2);
}

// A seeded stream of valid requests (mostly in the client's framing, some in
// the other), notifications and broken messages of every kind that carries
// its body or needs none.
struct BrokenStream {
  std::string input;
  std::set<int> requests;   // the ids to be answered, once each
  std::size_t costs = 0;    // the answers with id null the broken messages earn
};

BrokenStream broken_stream(bool client_uses_frames) {
  std::vector<BrokenKind> kinds;
  for (auto& kind : broken_kinds()) {
    // Without a body, the next message's bytes would be read as the broken
    // frame's: that is tested with a request after each, above.
    const bool needs_body = kind.bytes.ends_with("\r\n\r\n") && kind.what != "Content-Length: 0";
    if (!needs_body && kind.what != "a header without its blank line or body") kinds.push_back(kind);
  }
  std::mt19937 random(client_uses_frames ? 20261219 : 20261220);
  BrokenStream stream;
  stream.input = in_framing({{"jsonrpc", "2.0"}, {"id", "init"}, {"method", "initialize"}}, client_uses_frames);
  bool after_open_body = false;
  for (int i = 0; i < 1000; ++i) {
    const auto roll = random() % 100;
    const Json request = {{"jsonrpc", "2.0"}, {"id", i}, {"method", i % 10 == 0 ? "tools/list" : "ping"}};
    if (roll < 20) {
      stream.input += in_framing(request, roll < 15 ? client_uses_frames : !client_uses_frames);
      stream.requests.insert(i);
      after_open_body = false;
    } else if (roll < 30) {
      stream.input += in_framing({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}, client_uses_frames);
      after_open_body = false;
    } else {
      const BrokenKind& kind = kinds[random() % kinds.size()];
      // A blank line would put a body of unknown length alone on its line:
      // a client that writes lines means that as a message.
      if (after_open_body && !client_uses_frames && kind.code == 0) continue;
      stream.input += kind.bytes;
      stream.costs += kind.code != 0 ? 1 : 0;
      after_open_body = kind.open_body;
    }
  }
  stream.input += in_framing(ping_request(1000), client_uses_frames);
  stream.requests.insert(1000);
  return stream;
}

// Each valid request is answered exactly once, each broken message costs
// exactly one answer (id null), and every answer is in the framing of the
// client's first request.
TEST(McpExe, EachBrokenMessageCostsOneAnswerAndTheFramingStays) {
  Workspace ws;
  for (const bool frames : {true, false}) {
    SCOPED_TRACE(frames ? "a client that writes frames" : "a client that writes lines");
    const BrokenStream stream = broken_stream(frames);
    const auto done = ws.serve(stream.input);
    EXPECT_EQ(done.returncode, 0) << done.stderr_text;
    const auto replies = replies_in(done.stdout_text, frames);
    std::map<int, int> answered;
    std::size_t rejections = 0;
    for (const Json& reply : replies) {
      if (reply["id"].is_null()) {
        ++rejections;
        EXPECT_TRUE(reply.contains("error")) << reply.dump();
      } else if (reply["id"].is_number_integer()) {
        ++answered[reply["id"].get<int>()];
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
      }
    }
    for (const int id : stream.requests) EXPECT_EQ(answered[id], 1) << "request " << id;
    EXPECT_EQ(answered.size(), stream.requests.size());
    EXPECT_EQ(rejections, stream.costs);
    EXPECT_GT(stream.requests.size(), 150u);
  }
}

// Null is what the tool says it is: `live` null skips the live run whose
// default is on, `k` null is no integer, `include_csharp` null is off.
TEST(McpExe, NullArgumentsAreFalseOrNoIntegerNotTheDefault) {
  Workspace ws;
  const auto script = ws.write("check.py", "def run(app):\n    return app.ActiveDocument\n");
  const auto done = ws.serve(
      frame(call(1, "zuraza_check_file", {{"task", "активный документ"}, {"path", script.string()}, {"live", nullptr}})) +
      frame(call(2, "zuraza_check_file", {{"task", "активный документ"}, {"path", script.string()}})) +
      frame(call(3, "zuraza_context", {{"task", "активный документ"}, {"k", nullptr}})) +
      frame(call(4, "zuraza_verify_code", {{"code", "def run(app):\n    return app.ActiveDocument\n"}, {"include_csharp", nullptr}})));
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  const auto replies = frames_only(done.stdout_text);
  ASSERT_EQ(replies.size(), 4u) << done.stdout_text;
  const Json skipped = tool_body(replies[0]);
  EXPECT_TRUE(skipped["raw"]["run"].is_null()) << skipped.dump();
  EXPECT_FALSE(skipped["raw"]["verify"].is_null());
  EXPECT_TRUE(tool_body(replies[1])["raw"]["run"].is_object()) << replies[1].dump();
  EXPECT_EQ(replies[2]["result"]["isError"], true);
  EXPECT_EQ(tool_body(replies[2]).dump(), Json({{"ok", false}, {"error", "invalid argument: k must be an integer"}}).dump());
  EXPECT_TRUE(tool_body(replies[3])["raw"]["csharp"].is_null()) << replies[3].dump();
}

// Files a tool does not read, and arguments outside the tool's schema, are
// tool errors that say why; nothing blocks, nothing is read whole, and the
// server goes on.
TEST(McpExe, FileArgumentsOtherThanSmallRegularFilesAreToolErrors) {
  Workspace ws;
  const fs::path fifo = ws.app().parent_path() / "pipe.py";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = ws.write("big.py", "#" + std::string(3000001, 'x') + "\n");
  const std::pair<Json, std::string> cases[] = {
      {call(1, "zuraza_verify_file", {{"path", "/dev/zero"}}), "/dev/zero is not a regular file"},
      {call(2, "zuraza_run_file", {{"path", fifo.string()}}), fifo.string() + " is not a regular file"},
      {call(3, "zuraza_verify_file", {{"path", ws.app().parent_path().string()}}), "is not a regular file"},
      {call(4, "zuraza_run_file", {{"path", big.string()}}), "is larger than 3000000 bytes"},
      {call(6, "zuraza_classify_runtime", {{"runner_result", {{"ok", false}}}, {"code_path", "/dev/zero"}}),
       "/dev/zero is not a regular file"},
      {call(7, "zuraza_verify_file", {{"path", "/nope.py"}}), "cannot read the script: /nope.py: No such file or directory"},
      {call(8, "zuraza_run_file", {{"path", "/nope.py"}}), "cannot read the script: /nope.py: No such file or directory"},
      {call(9, "zuraza_check_file", {{"task", "t"}, {"path", "/nope.py"}}),
       "cannot read the script: /nope.py: No such file or directory"},
      {call(10, "zuraza_classify_runtime", {{"runner_result", {{"ok", false}}}, {"code_path", "/nope.py"}}),
       "cannot read the script: /nope.py: No such file or directory"},
      {call(11, "zuraza_verify_code", {{"code", 123}}), "invalid argument: code must be a string"},
  };
  std::string input;
  for (const auto& [message, text] : cases) input += frame(message);
  input += frame({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/list"}});
  const auto done = ws.serve(input);
  EXPECT_EQ(done.returncode, 0) << done.stderr_text;
  const auto replies = frames_only(done.stdout_text);
  ASSERT_EQ(replies.size(), std::size(cases) + 1) << done.stdout_text;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(replies[i]["result"]["isError"], true) << replies[i].dump();
    EXPECT_NE(tool_body(replies[i])["error"].get<std::string>().find(cases[i].second), std::string::npos)
        << replies[i].dump();
  }
  EXPECT_EQ(replies.back()["result"]["tools"].size(), 8u);
}

// The real server, its standard streams on pipes of this test.
class ServerProcess {
 public:
  ServerProcess() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(BREVANE_RUNTIME_EXE, BREVANE_RUNTIME_EXE, "brevane.mcp_server", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_server_ = in[1];
    from_server_ = out[0];
  }
  ~ServerProcess() {
    close_input();
    ::close(from_server_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool send(const std::string& bytes) { return ::write(to_server_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }
  void close_input() {
    if (to_server_ >= 0) ::close(std::exchange(to_server_, -1));
  }
  // What the server wrote within `wait`, up to `want` bytes.
  std::string receive(std::size_t want, std::chrono::seconds wait) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{from_server_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_server_, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // The exit status and the peak resident memory in KiB.
  std::pair<int, long> wait() {
    int status = 0;
    rusage usage{};
    ::wait4(std::exchange(pid_, -1), &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
  }

 private:
  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
};

TEST(McpExe, AFrameOverTheLimitIsRefusedAtOnceAndItsBodyDroppedAsItArrives) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr std::size_t BODY = 600u << 20;
  ServerProcess server;
  ASSERT_TRUE(server.send("Content-Length: " + std::to_string(BODY) + "\r\n\r\n"));
  // Refused before a byte of the body was sent.
  const auto refusal = frames_only(server.receive(80, std::chrono::seconds(30)));
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0]["error"]["code"], INVALID_REQUEST);
  const std::string chunk(1u << 20, 'x');
  for (std::size_t sent = 0; sent < BODY; sent += chunk.size()) ASSERT_TRUE(server.send(chunk));
  ASSERT_TRUE(server.send(frame({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}})));
  server.close_input();
  const auto answers = frames_only(server.receive(1024, std::chrono::seconds(30)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 2);
  const auto [status, peak_kib] = server.wait();
  EXPECT_EQ(status, 0);
#ifdef __SANITIZE_ADDRESS__
  const long bound_kib = 300 * 1024;  // AddressSanitizer's own memory; still half the body
#else
  const long bound_kib = 100 * 1024;
#endif
  EXPECT_LT(peak_kib, bound_kib) << "the body was kept";
}

}  // namespace
}  // namespace brevane::mcp
