/*
 * Feeds JSON-RPC messages to the MCP server inside the test process and checks the replies, with a
 * backend that hands its arguments straight back. The framing and error tests go through
 * serve_bytes, which runs the serve loop over two temporary files, and then cut the written bytes
 * into JSON bodies again. The tool-call tests skip the byte layer and pass a message to
 * handle_jsonrpc; the last two call the argument readers and the schema list directly. Since the
 * backend puts what it received under "raw", a test can compare that member with the arguments it
 * sent and so see defaults, coercions and nulls as the operation saw them.
 */
#include "brevane/mcp/server.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace brevane::mcp {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// Answers every operation with a record built from what it was given.
class EchoBackend : public ToolBackend {
 public:
  // An absent text becomes JSON null, which keeps it apart from an empty string in the expected
  // dumps.
  static Json text(const Text& value) { return value ? Json(*value) : Json(); }
  // The shared successful result. What the operation was given goes into raw, which tests read
  // back from the tool's reply.
  static records::SDKResult record(Json raw) {
    return records::SDKResult(records::ResultFields{.ok = true, .request_id = "req_1", .status = "echo", .raw = raw});
  }
  // The members are listed in the order the expected strings have them: tests compare raw as
  // dumped text, so reordering them here breaks those comparisons.
  records::SDKResult context(const std::string& task, const Text& start, std::int64_t k, const Text& backend) override {
    return record({{"task", task}, {"start", start ? Json(*start) : Json()}, {"k", k}, {"backend", backend ? Json(*backend) : Json()}});
  }
  // Reports ok = false on purpose, so that a test can tell an operation with a negative outcome
  // from a tool call that failed.
  records::SDKResult verify(const std::string& code, bool csharp) override {
    return records::SDKResult(records::ResultFields{.ok = false, .status = "unverified", .raw = {{"code", code}, {"csharp", csharp}}});
  }
  // The switch is dropped from the echo, so a test cannot see its value through this operation.
  records::SDKResult verify_file(const std::string& path, bool) override { return record({{"path", path}}); }
  // timeout and mode come back under the argument names a client uses, timeout_s and return_mode,
  // so the dump can be compared with the call.
  records::SDKResult run(const std::string& code, const Steps& setup, std::int64_t timeout, const Text& risk,
                         const Text& mode) override {
    return record({{"code", code}, {"setup", setup ? Json(*setup) : Json()}, {"timeout_s", timeout},
                   {"risk", risk ? Json(*risk) : Json()}, {"return_mode", mode ? Json(*mode) : Json()}});
  }
  // Echoes the path alone; a bad timeout_s is refused before this is reached.
  records::SDKResult run_file(const std::string& path, const Steps&, std::int64_t, const Text&, const Text&) override {
    return record({{"path", path}});
  }
  // The runner result is handed back as the JSON it came as, while the four texts go through
  // text() and turn null when absent.
  records::SDKResult classify(const Json& result, const Text& task, const Text& code, const Text& code_path,
                              const Text& context) override {
    return record({{"runner_result", result}, {"task", text(task)}, {"code", text(code)}, {"code_path", text(code_path)},
                   {"context", text(context)}});
  }
  // Echoes just the task and the live switch. A test that passes a null setup or retrieval_backend
  // here shows that the call is accepted, not what value arrived.
  records::SDKResult check_file(const std::string& task, const std::string&, const Steps&, bool live,
                                const Text&) override {
    return record({{"task", task}, {"live", live}});
  }
  // Gives three outcomes by input: neither text is an error with a message alone, "IEcho" is a
  // success, and anything else is an error that carries a payload. An empty optional does not
  // equal "IEcho", so an expression without an interface also ends in the last throw.
  records::SDKResult introspect(const Text& interface_name, const Text& expression, const Steps& setup) override {
    if (!interface_name && !expression) throw ToolCallError("introspect requires interface= or expression=");
    if (interface_name == "IEcho") return record({{"expression", text(expression)}, {"setup", setup ? Json(*setup) : Json()}});
    throw ToolCallError("runner is busy", Json{{"ok", false}, {"error", {{"code", "runner_busy"}}}});
  }
};

// The server takes a factory, not a backend. EchoBackend has no state, so it makes no difference
// to the tests how often this is called.
const BackendFactory ECHO = [] { return std::make_unique<EchoBackend>(); };

// What one run of the server left behind: the return value of serve and all bytes it wrote.
struct Session {
  int status;
  std::string output;
};

// Runs one whole session. The input is a regular file, so the server meets the end of input right
// after the last byte and serve can return without a second thread or a pipe that might fill up.
Session serve_bytes(const std::string& input) {
  TempDir tmp;
  const auto in_path = tmp.write("in", input);
  const int in = ::open(in_path.c_str(), O_RDONLY);
  const int out = ::open((tmp.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Blocks until the server is done; the output file is complete once this returns.
  const int status = serve(in, out, ECHO);
  ::close(in);
  ::close(out);
  // The output is read into the result before tmp is destroyed at the end of the function.
  return {status, read_file(tmp.path() / "out")};
}

// The length counts bytes, not characters, so text outside ASCII is framed correctly. frame("{}")
// gives "Content-Length: 2", an empty line and the two bytes. The header parameter lets a test
// vary the spelling of the name.
std::string frame(const std::string& body, const std::string& header = "Content-Length") {
  return header + ": " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The bodies of the Content-Length frames in `output`.
std::vector<Json> replies(const std::string& output) {
  std::vector<Json> bodies;
  // Expects nothing but frames, one directly after the other; any_replies is for output that may
  // hold plain lines too.
  for (std::size_t at = 0; at < output.size();) {
    const auto end = output.find("\r\n\r\n", at);
    // 16 is the length of "Content-Length: ". For a frame around "{}" the header ends at 17, so
    // the digits are the one character at 16, the body starts at 17 + 4 = 21, and the next frame
    // would start at 23.
    const auto length = std::stoul(output.substr(at + 16, end - at - 16));
    bodies.push_back(Json::parse(output.substr(end + 4, length)));
    at = end + 4 + length;
  }
  return bodies;
}

// A tool's result is a JSON document inside a string of the reply, so it has to be parsed a second
// time.
Json tool_body(const Json& reply) { return Json::parse(reply["result"]["content"][0]["text"].get<std::string>()); }

// The first session uses Content-Length frames and the second one message per line; each has to be
// answered in kind. The lower-case header of the second frame shows that the case of the name does
// not matter.
TEST(McpServer, AnswersInTheFramingTheClientUsed) {
  const auto framed = serve_bytes(frame(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})") +
                                  frame(R"({"id":"a","method":"tools/list"})", "content-length") +
                                  "CONTENT-LENGTH: 31\nContent-Type: application/json\n\n" +
                                  R"({"method":"notifications/x"}  )");
  EXPECT_EQ(framed.status, 0);
  const auto answers = replies(framed.output);
  ASSERT_EQ(answers.size(), 2u);
  // The id 0 must come back as 0 and not be taken for a missing id. Without params the server
  // names its own protocol version.
  EXPECT_EQ(answers[0].dump(), R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"brevane","version":"0.5.0"}}})");
  EXPECT_EQ(answers[1]["id"], "a");
  EXPECT_EQ(answers[1]["result"]["tools"].size(), 8u);
  // The reply's header has this one spelling, whatever case the client wrote; replies() and
  // any_replies() depend on it.
  EXPECT_TRUE(framed.output.starts_with("Content-Length: "));

  // The client's protocol version is returned to it here. The empty line between the messages gets
  // no reply, and the ping is answered although it has no "jsonrpc" member.
  const auto lines = serve_bytes(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
                                 "\n\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(lines.status, 0);
  EXPECT_EQ(lines.output,
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"protocolVersion\": \"2024-11-05\", \"capabilities\": "
            "{\"tools\": {}}, \"serverInfo\": {\"name\": \"brevane\", \"version\": \"0.5.0\"}}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n");
}

// Every reply in `output`, in either framing.
std::vector<Json> any_replies(const std::string& output) {
  std::vector<Json> bodies;
  for (std::size_t at = 0; at < output.size();) {
    // The framing is decided anew at each reply, because one session can hold both kinds. A
    // position that does not start with the header is read as a line.
    if (output.compare(at, 16, "Content-Length: ") == 0) {
      const auto end = output.find("\r\n\r\n", at);
      const auto length = std::stoul(output.substr(at + 16, end - at - 16));
      bodies.push_back(Json::parse(output.substr(end + 4, length)));
      at = end + 4 + length;
    } else {
      // A line reply runs up to its newline, which is left out of the parsed text and then
      // skipped: "{}\n" at 0 is parsed from 0 to 2 and the next reply starts at 3.
      const auto end = output.find('\n', at);
      bodies.push_back(Json::parse(output.substr(at, end - at)));
      at = end + 1;
    }
  }
  return bodies;
}

TEST(McpServer, EndsOnlyAtTheEndOfInput) {
  // No input at all, a header cut off before its empty line, and blank lines alone. All three are
  // a normal end with status 0, and not even the cut header gets an error reply.
  for (const std::string input : {"", "Content-Length: 5\r\n", "\r\n\n  \n"}) {
    const auto session = serve_bytes(input);
    EXPECT_EQ(session.status, 0);
    EXPECT_EQ(session.output, "") << input;
  }
  // A blank line before a frame is no frame of its own.
  const auto answers = replies(serve_bytes("\r\n" + frame(R"({"id":1,"method":"ping"})")).output);
  // An extra reply here would mean that the blank line was taken for an empty header and answered
  // with an error.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 1);
}

// Each bad message is answered with id null, and the ping after it still is.
TEST(McpServer, AnswersWhatIsNoRequestAndKeepsServing) {
  // Well-formed JSON, but 300 arrays deep. It is expected to be a parse error, so the server's
  // nesting limit has to stay below that.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Text that cannot be read as JSON, or a header that cannot be used, is PARSE_ERROR; JSON that
  // is no object is INVALID_REQUEST. A batch is refused as a whole with one error, not one per
  // member. Several bad headers are followed by a body with id 5: if the server ran that body
  // anyway, a reply with id 5 would show up.
  const std::pair<std::string, int> cases[] = {
      {frame("{nope"), PARSE_ERROR},
      {frame("\"\xff\""), PARSE_ERROR},
      {frame(deep), PARSE_ERROR},
      {frame("[]"), INVALID_REQUEST},
      {frame(R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])"), INVALID_REQUEST},
      {frame("42"), INVALID_REQUEST},
      {frame("null"), INVALID_REQUEST},
      {frame(R"({"id":1)"), PARSE_ERROR},
      {"Content-Length: 0\r\n\r\n", PARSE_ERROR},
      {"Content-Length: -5\r\n\r\n{\"id\":5}", PARSE_ERROR},
      {"Content-Length: x\r\n\r\n{}", PARSE_ERROR},
      {"Content-Type: application/json\r\n\r\n{\"id\":5,\"method\":\"ping\"}", PARSE_ERROR},
      {"Content-Length: 24\r\n{\"id\":5,\"method\":\"ping\"}", PARSE_ERROR},
      {"Content-Length: 24\r\nContent-Type: x\r\n{\"id\":5,\"method\":\"ping\"}", PARSE_ERROR},
      {"Content-Length : 2\r\n\r\n{}", PARSE_ERROR},
      {"X-Note: \xd0\xaf\r\nContent-Length: 2\r\n\r\n{}", PARSE_ERROR},
      {"not json\n", PARSE_ERROR},
      {"{\"id\": 1, \"method\": \"ping\"\n", PARSE_ERROR},
      {deep + "\n", PARSE_ERROR},
      {"[]\n", INVALID_REQUEST},
      {"true\n", INVALID_REQUEST},
      {"[{\"id\":1,\"method\":\"ping\"}]\n", INVALID_REQUEST},
  };
  for (const auto& [input, code] : cases) {
    // Cut to 80 bytes because the nested case alone is over 600 long.
    SCOPED_TRACE(input.substr(0, 80));
    // The ping is framed even after a bad line, so those cases also check that the server can
    // change framing within a session. It also proves that the bad message was skipped exactly:
    // too few or too many bytes consumed would spoil the ping.
    const auto session = serve_bytes(input + frame(R"({"id":99,"method":"ping"})"));
    EXPECT_EQ(session.status, 0);
    // The error and the ping's reply may be framed differently, which replies() could not read.
    const auto answers = any_replies(session.output);
    ASSERT_EQ(answers.size(), 2u) << session.output;
    // Null even where the broken text contains an id, as in {"id":1 without its closing brace.
    EXPECT_EQ(answers[0]["id"], nullptr);
    EXPECT_EQ(answers[0]["error"]["code"], code) << answers[0].dump();
    EXPECT_EQ(answers[1].dump(), R"({"jsonrpc":"2.0","id":99,"result":{}})");
  }
}

TEST(McpServer, RefusesAMessageOverItsLimitWithoutKeepingIt) {
  // The padding alone is as long as the limit, so the text around it puts the body over. The body
  // is valid JSON with id 1, so a null id in the reply shows that the id was not taken from it.
  const std::string body = "{\"id\": 1, \"pad\": \"" + std::string(MAX_MESSAGE_BYTES, 'x') + "\"}";
  const std::string ping = R"({"id":99,"method":"ping"})";
  // A framed message has to be skipped by its declared length and a line up to its newline; in
  // both cases the ping behind it must still be found.
  for (const std::string& input : {frame(body) + frame(ping), body + "\n" + ping + "\n"}) {
    const auto answers = any_replies(serve_bytes(input).output);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["id"], nullptr);
    EXPECT_EQ(answers[0]["error"]["code"], INVALID_REQUEST);
    // INVALID_REQUEST is also the code for JSON that is no object, so the text is checked to make
    // sure the size was the reason.
    EXPECT_NE(answers[0]["error"]["message"].get<std::string>().find("over the limit"), std::string::npos);
    EXPECT_EQ(answers[1]["id"], 99);
  }
}

// Sends five messages and expects four replies: the one whose method is notifications/initialized
// stays unanswered although it has an id. The message with a null method has no id and is still
// answered, with id null.
TEST(McpServer, ErrorsKeepTheRequestId) {
  const auto session = serve_bytes(frame(R"({"id":5,"method":"resources/list"})") + frame(R"({"method":null})") +
                                   frame(R"({"id":7,"method":"tools/call","params":{"name":3}})") +
                                   frame(R"({"id":8,"method":"tools/call"})") +
                                   frame(R"({"id":9,"method":"notifications/initialized"})"));
  const auto answers = replies(session.output);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0]["error"].dump(), R"({"code":-32601,"message":"unsupported method: resources/list"})");
  EXPECT_EQ(answers[1]["id"], nullptr);
  // A null method is printed as None in the message.
  EXPECT_EQ(answers[1]["error"]["message"], "unsupported method: None");
  EXPECT_EQ(answers[2]["error"].dump(), R"({"code":-32602,"message":"tools/call requires a string 'name'"})");
  EXPECT_EQ(answers[3]["error"]["message"], "tools/call requires a string 'name'");
}

// Requests whose params cannot be read are invalid params, with the request's id.
TEST(McpServer, ToolCallParamsOfTheWrongShapeAreInvalidParams) {
  const std::pair<Json, std::string> cases[] = {
      {{{"id", 1}, {"method", "tools/call"}, {"params", Json::array({"zuraza_context"})}}, "tools/call params must be an object"},
      {{{"id", 2}, {"method", "tools/call"}, {"params", "zuraza_context"}}, "tools/call params must be an object"},
      {{{"id", 3}, {"method", "tools/call"}, {"params", {{"arguments", Json::object()}}}}, "tools/call requires a string 'name'"},
      {{{"id", 4}, {"method", "tools/call"}, {"params", {{"name", "zuraza_context"}, {"arguments", Json::array({1})}}}},
       "tools/call arguments must be an object"},
  };
  for (const auto& [message, text] : cases) {
    // The result is dereferenced, so each case must be a message that gets a reply, not a
    // notification.
    const Json reply = *handle_jsonrpc(message, ECHO);
    EXPECT_EQ(reply["id"], message["id"]);
    // The whole error object is compared, so an extra member such as "data" would fail the test
    // too.
    EXPECT_EQ(reply["error"], (Json{{"code", -32602}, {"message", text}})) << reply.dump();
  }
}

TEST(McpServer, ToolCallsMapAndCoerceTheirArguments) {
  auto call = [](const std::string& name, const Json& arguments) {
    return *handle_jsonrpc({{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}},
                           ECHO);
  };
  // Covers four rules in one call: text outside ASCII passes unchanged, " 7 " is trimmed and read
  // as 7, the absent start gets its default, and retrieval_backend, which has no default, arrives
  // as null.
  const Json context = tool_body(call("zuraza_context", {{"task", "Деталь"}, {"k", " 7 "}}));
  EXPECT_EQ(context["raw"].dump(), R"({"task":"Деталь","start":"IApplication","k":7,"backend":null})");
  // A number with a zero fraction counts as an integer; 7.9 is refused in a later test.
  EXPECT_EQ(tool_body(call("zuraza_context", {{"task", "t"}, {"k", 7.0}}))["raw"]["k"], 7);
  EXPECT_EQ(tool_body(call("zuraza_context", Json::object()))["error"], "missing required argument: task");
  // Both task and path are missing here, and the error names the first of them.
  EXPECT_EQ(tool_body(call("zuraza_check_file", Json::object()))["error"], "missing required argument: task");
  // timeout_s, risk and return_mode are left out, so their defaults show in the dump.
  const Json run = tool_body(call("zuraza_run_live", {{"code", "x"}, {"setup", {"close_all"}}}));
  EXPECT_EQ(run["raw"].dump(), R"({"code":"x","setup":["close_all"],"timeout_s":20,"risk":"read","return_mode":"repr"})");
  const Json verify = call("zuraza_verify_code", {{"code", "x"}, {"include_csharp", "YES"}});
  // The backend's ok = false is a valid answer about the code, so the reply must not be marked as
  // an error.
  EXPECT_FALSE(verify["result"].contains("isError"));
  EXPECT_EQ(tool_body(verify)["ok"], false);
  EXPECT_EQ(tool_body(verify)["raw"]["csharp"], true);

  // Empty braces make a null Json, so "arguments" is sent as null, and that is still no protocol
  // error. An unknown tool is reported inside the result with isError, not as a JSON-RPC error.
  const Json unknown = call("zuraza_nope", {});
  EXPECT_EQ(unknown["result"]["isError"], true);
  EXPECT_EQ(tool_body(unknown).dump(), R"({"ok":false,"error":"unknown tool: zuraza_nope"})");
  // The two errors of EchoBackend::introspect: one thrown with a message alone has no payload
  // member, and one thrown with JSON passes it on whole.
  EXPECT_FALSE(tool_body(call("zuraza_introspect", {})).contains("payload"));
  EXPECT_EQ(tool_body(call("zuraza_introspect", {{"interface", "IPart7"}}))["payload"]["error"]["code"], "runner_busy");
}

// A member given as null is not an absent one: defaults apply only to absent
// members. Null is false for a switch, no integer, none for a text or a list
// handed on, and no value for a required argument.
TEST(McpServer, NullArgumentsMeanFalseNoIntegerOrNone) {
  auto body = [](const std::string& name, const Json& arguments) {
    return tool_body(*handle_jsonrpc(
        {{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}}, ECHO));
  };
  // Each case is a tool, its arguments and the expected dump of raw. In the zuraza_context case
  // both rules meet: start is given as null and stays null instead of becoming "IApplication",
  // while the absent k gets its default 8.
  const std::tuple<std::string, Json, std::string> raw_cases[] = {
      {"zuraza_check_file", {{"task", "t"}, {"path", "p"}, {"live", nullptr}, {"setup", nullptr}, {"retrieval_backend", nullptr}},
       R"({"task":"t","live":false})"},
      {"zuraza_verify_code", {{"code", "x"}, {"include_csharp", nullptr}}, R"({"code":"x","csharp":false})"},
      {"zuraza_context", {{"task", "t"}, {"start", nullptr}, {"retrieval_backend", nullptr}},
       R"({"task":"t","start":null,"k":8,"backend":null})"},
      {"zuraza_run_live", {{"code", "x"}, {"setup", nullptr}, {"risk", nullptr}, {"return_mode", nullptr}},
       R"({"code":"x","setup":null,"timeout_s":20,"risk":null,"return_mode":null})"},
      {"zuraza_classify_runtime",
       {{"runner_result", {{"ok", false}}}, {"task", nullptr}, {"code", nullptr}, {"code_path", nullptr}, {"context", nullptr}},
       R"({"runner_result":{"ok":false},"task":null,"code":null,"code_path":null,"context":null})"},
      {"zuraza_introspect", {{"interface", "IEcho"}, {"expression", nullptr}, {"setup", nullptr}},
       R"({"expression":null,"setup":null})"},
  };
  for (const auto& [tool, arguments, raw] : raw_cases) EXPECT_EQ(body(tool, arguments)["raw"].dump(), raw) << tool;

  // Null for a required argument reads the same as leaving it out. The last error comes from the
  // backend, which was called with two absent texts, so it has no "invalid argument" prefix.
  const std::tuple<std::string, Json, std::string> error_cases[] = {
      {"zuraza_context", {{"task", "t"}, {"k", nullptr}}, "invalid argument: k must be an integer"},
      {"zuraza_run_live", {{"code", "x"}, {"timeout_s", nullptr}}, "invalid argument: timeout_s must be an integer"},
      {"zuraza_run_file", {{"path", "p"}, {"timeout_s", nullptr}}, "invalid argument: timeout_s must be an integer"},
      {"zuraza_context", {{"task", nullptr}}, "missing required argument: task"},
      {"zuraza_verify_file", {{"path", nullptr}}, "missing required argument: path"},
      {"zuraza_check_file", {{"task", "t"}, {"path", nullptr}}, "missing required argument: path"},
      {"zuraza_classify_runtime", {{"runner_result", nullptr}}, "missing required argument: runner_result"},
      {"zuraza_introspect", {{"interface", nullptr}, {"expression", nullptr}}, "introspect requires interface= or expression="},
  };
  for (const auto& [tool, arguments, error] : error_cases) {
    // The whole body is compared, so these errors must carry ok and error and nothing else.
    EXPECT_EQ(body(tool, arguments).dump(), Json({{"ok", false}, {"error", error}}).dump()) << tool;
  }
}

// Arguments that do not fit the declared schema are tool errors naming the
// argument; the operation is never called with them.
TEST(McpServer, ArgumentsOutsideTheSchemaAreToolErrorsNamingTheArgument) {
  // Values are not bent to fit: 7.9 is not cut to 7, true is not 1, 1 is not true, and a single
  // string is not wrapped into a list. The error for an unknown argument also lists the tool's own
  // arguments in schema order.
  const std::tuple<std::string, Json, std::string> cases[] = {
      {"zuraza_verify_code", {{"code", 123}}, "invalid argument: code must be a string"},
      {"zuraza_verify_code", {{"code", "x"}, {"language", "csharp"}},
       "invalid argument: unknown argument 'language' (the arguments are code, include_csharp)"},
      {"zuraza_context", {{"task", "t"}, {"extra", 1}},
       "invalid argument: unknown argument 'extra' (the arguments are task, start, k, retrieval_backend)"},
      {"zuraza_context", {{"task", "t"}, {"k", 7.9}}, "invalid argument: k must be an integer"},
      {"zuraza_context", {{"task", "t"}, {"k", "7.9"}}, "invalid argument: k must be an integer"},
      {"zuraza_context", {{"task", "t"}, {"k", true}}, "invalid argument: k must be an integer"},
      {"zuraza_context", {{"task", {{"text", "t"}}}}, "invalid argument: task must be a string"},
      {"zuraza_verify_code", {{"code", "x"}, {"include_csharp", "maybe"}}, "invalid argument: include_csharp must be true or false"},
      {"zuraza_check_file", {{"task", "t"}, {"path", "p"}, {"live", 1}}, "invalid argument: live must be true or false"},
      {"zuraza_run_live", {{"code", "x"}, {"setup", "close_all"}}, "invalid argument: setup must be a list of strings"},
      {"zuraza_run_live", {{"code", "x"}, {"setup", {"close_all", 2}}}, "invalid argument: setup must be a list of strings"},
      {"zuraza_run_file", {{"path", "p"}, {"timeout_s", "soon"}}, "invalid argument: timeout_s must be an integer"},
      {"zuraza_classify_runtime", {{"runner_result", "failed"}}, "invalid argument: runner_result must be an object"},
      {"zuraza_introspect", {{"interface", 7}}, "invalid argument: interface must be a string"},
  };
  for (const auto& [tool, arguments, error] : cases) {
    const Json reply =
        *handle_jsonrpc({{"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}, ECHO);
    // Unlike params of the wrong shape, which give a JSON-RPC error with code -32602, a bad
    // argument comes back as a tool result marked isError.
    EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
    EXPECT_EQ(tool_body(reply).dump(), Json({{"ok", false}, {"error", error}}).dump()) << tool;
  }
}

TEST(McpTools, Coercions) {
  // The default passed below is true, so a false in this table must come from the value and not
  // from the default.
  const std::pair<Json, bool> booleans[] = {{"Yes", true}, {" off ", false}, {true, true}, {"0", false}, {nullptr, false}};
  for (const auto& [value, expected] : booleans) EXPECT_EQ(bool_arg({{"b", value}}, "b", true), expected) << value;
  // An empty string, the number 0 and an empty array are refused, although "0" as text and null
  // both mean false.
  for (const Json& bad : {Json("maybe"), Json(""), Json(0), Json::array()}) EXPECT_THROW(bool_arg({{"b", bad}}, "b", true), InvalidArgument);
  EXPECT_TRUE(bool_arg(Json::object(), "b", true));
  const std::pair<Json, std::int64_t> integers[] = {{"12", 12}, {" -7 ", -7}, {7.0, 7}, {-3, -3}};
  for (const auto& [value, expected] : integers) EXPECT_EQ(int_arg({{"k", value}}, "k", 8), expected) << value;
  // 1e300 has no fraction but is far outside 64 bits, so it must be refused before it is
  // converted. Null throws too; the default 8 is for an absent member.
  for (const Json& bad : {Json(nullptr), Json("twelve"), Json::object(), Json(7.9), Json(true), Json(1e300)}) {
    EXPECT_THROW(int_arg({{"k", bad}}, "k", 8), InvalidArgument) << bad;
  }
  EXPECT_EQ(int_arg(Json::object(), "k", 8), 8);
}

TEST(McpTools, DefinitionsInOrderWithTheirSchemas) {
  const Json tools = tool_definitions();
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["name"]);
  // The order is part of the contract: the indexes 0, 3 and 7 below rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{"zuraza_context", "zuraza_verify_code", "zuraza_verify_file", "zuraza_run_live",
                                             "zuraza_run_file", "zuraza_classify_runtime", "zuraza_check_file",
                                             "zuraza_introspect"}));
  // "default" appears just where there is one, so retrieval_backend has none, in line with the
  // null the backend receives. additionalProperties is false, which matches the refusal of unknown
  // arguments.
  EXPECT_EQ(tools[0]["inputSchema"].dump(),
            R"({"type":"object","properties":{"task":{"type":"string"},"start":{"type":"string","default":"IApplication"},)"
            R"("k":{"type":"integer","default":8},"retrieval_backend":{"type":"string"}},"required":["task"],"additionalProperties":false})");
  // Clients get an empty list, not a missing member. That zuraza_introspect needs interface or
  // expression is not in its required list; the operation itself checks it.
  EXPECT_EQ(tools[7]["inputSchema"]["required"], Json::array());
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["setup"].dump(), R"({"type":"array","items":{"type":"string"}})");
}

}  // namespace
}  // namespace brevane::mcp
