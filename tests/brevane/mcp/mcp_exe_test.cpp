// The real `brevane-runtime brevane.mcp_server`, driven over its standard
// streams in both framings, with the services of a temporary application
// folder started on demand by its first tool call.
#include "brevane/mcp/framing.h"
#include "brevane/process/process_manager.h"
#include "testing/app_folder.h"
#include "testing/child_environment.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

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
  EXPECT_EQ(replies[6]["error"]["code"], -32603);
  EXPECT_EQ(tool_body(replies[7])["error"], "unknown tool: zuraza_nope");
  EXPECT_EQ(replies[8]["error"]["code"], -32601);
}

TEST(McpExe, NewlineFramingAndMalformedInput) {
  Workspace ws;
  const auto lines = ws.serve("{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"tools/list\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(lines.returncode, 0);
  const auto first_end = lines.stdout_text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(Json::parse(lines.stdout_text.substr(0, first_end))["result"]["tools"].size(), 8u);
  EXPECT_EQ(lines.stdout_text.substr(first_end + 1), "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n");

  EXPECT_EQ(ws.serve("").returncode, 0);
  const auto broken = ws.serve("Content-Length: 3\r\n\r\n[1]");
  EXPECT_EQ(broken.returncode, 1);
  EXPECT_EQ(broken.stdout_text, "");
  EXPECT_NE(broken.stderr_text.find("not a JSON object"), std::string::npos);
}

}  // namespace
}  // namespace brevane::mcp
