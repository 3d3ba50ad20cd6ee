// Two MCP clients that nobody here wrote talk to the real server: the
// official TypeScript SDK client and the MCP Inspector's command-line mode,
// installed from npm into the build folder. Skipped, with a message, when
// npm cannot install them.
#include "brevane/process/process_manager.h"
#include "testing/app_folder.h"
#include "testing/child_environment.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;

const fs::path PREFIX = fs::path(BREVANE_TEST_APP_DIR) / "npm-mcp";

// The services the clients' tool calls start live in this folder.
class AppFolder {
 public:
  AppFolder() { testing_support::link_real_runtime(path()); }
  ~AppFolder();
  fs::path path() const { return tmp_.path() / "app"; }

 private:
  testing_support::TempDir tmp_;
};

pm::CompletedProcess run(const std::vector<std::string>& cmd, const fs::path& cwd, std::chrono::seconds timeout,
                         const fs::path& app_dir = PREFIX) {
  pm::RunOptions options;
  options.capture_output = true;
  options.timeout = timeout;
  options.cwd = cwd;
  options.env = testing_support::isolated_environment(pm::current_environment());
  (*options.env)["ZURAZA_APP_DIR"] = app_dir.string();
  try {
    return pm::run_hidden(cmd, options);
  } catch (const std::exception& e) {
    return {cmd, -1, "", e.what()};
  }
}

AppFolder::~AppFolder() {
  run({BREVANE_RUNTIME_EXE, "brevane.__main__", "down", "--app-dir", path().string()}, path(), std::chrono::seconds(30),
      path());
}

// Installs the two packages once; the reason when that is not possible.
std::optional<std::string> install_clients() {
  if (fs::exists(PREFIX / "node_modules" / "@modelcontextprotocol" / "sdk") &&
      fs::exists(PREFIX / "node_modules" / ".bin" / "mcp-inspector")) {
    return std::nullopt;
  }
  fs::create_directories(PREFIX);
  const auto done = run({"npm", "install", "--prefix", PREFIX.string(), "--no-audit", "--no-fund",
                         "@modelcontextprotocol/sdk", "@modelcontextprotocol/inspector"},
                        PREFIX, std::chrono::seconds(240));
  if (done.returncode != 0) return "npm could not install the MCP clients: " + done.stderr_text.substr(0, 300);
  return std::nullopt;
}

// One test, so that two processes never install into the prefix at once.
TEST(McpOutsideClients, TheSdkClientAndTheInspectorTalkToTheServer) {
  if (auto reason = install_clients()) GTEST_SKIP() << *reason;
  AppFolder app;
  fs::copy_file(fs::path(BREVANE_SOURCE_DIR) / "tests/brevane/mcp/sdk_client.mjs", PREFIX / "sdk_client.mjs",
                fs::copy_options::overwrite_existing);
  const auto sdk = run({"node", (PREFIX / "sdk_client.mjs").string(), BREVANE_RUNTIME_EXE}, PREFIX,
                       std::chrono::seconds(120), app.path());
  ASSERT_EQ(sdk.returncode, 0) << sdk.stdout_text << sdk.stderr_text;
  const auto seen = nlohmann::json::parse(sdk.stdout_text);
  EXPECT_EQ(seen["names"].size(), 8u);
  EXPECT_EQ(seen["names"][0], "zuraza_context");
  EXPECT_EQ(seen["verify_ok"], true) << sdk.stdout_text;
  EXPECT_EQ(seen["introspect_error"], "introspect requires interface= or expression=");

  const auto inspector = run({(PREFIX / "node_modules/.bin/mcp-inspector").string(), "--cli", BREVANE_RUNTIME_EXE,
                              "brevane.mcp_server", "--method", "tools/list"},
                             PREFIX, std::chrono::seconds(120), app.path());
  ASSERT_EQ(inspector.returncode, 0) << inspector.stderr_text;
  const auto listed = nlohmann::json::parse(inspector.stdout_text);
  ASSERT_EQ(listed["tools"].size(), 8u);
  EXPECT_EQ(listed["tools"][7]["name"], "zuraza_introspect");
}

}  // namespace
