// The real service over a knowledge base without the stub assembly names
// the command that builds it, and that command, run as named, builds it.
#include "launched_service.h"

#include "testing/programs.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using testing::LaunchedService;
namespace fs = std::filesystem;
namespace pm = brevane::process_manager;

// Splits at whitespace and knows no quoting, so a path with a space in it would come apart. The
// hint is run this way, without a shell.
std::vector<std::string> words_of(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(StubHintEndToEnd, TheHintNamesACommandThatBuildsTheStubs) {
  testing_support::TempDir dir;
  const fs::path kb = dir.path() / "data";
  // A real copy and not a link, because the test deletes the stubs folder and the command then
  // writes into it.
  fs::copy(fs::path(BREVANE_SOURCE_DIR) / "data", kb, fs::copy_options::recursive);
  fs::remove_all(kb / "stubs");
  // Does nothing and reports success. It gives the service a compiler to find, which leaves the
  // missing assembly as the reason in the message.
  const fs::path compiler = dir.write_script("csc", "#!/bin/sh\nexit 0\n");
  LaunchedService service({.env = {{"ZURAZA_KB", kb.string()},
                                   {"ZURAZA_VERIFY_BACKEND", "stubs"},
                                   {"ZURAZA_CSC", compiler.string()}},
                           .with_runtime_link = true});
  const std::string url = service.wait_for_url();
  const auto compiler_status = HttpClient({.timeout_s = 60}).get(url + "/healthz").json()["compiler"];
  const std::string reason = compiler_status["message"].get<std::string>();
  const std::string command = (service.app_dir() / "brevane-runtime" / "brevane-runtime").string() +
                              " scripts.build_csharp_stubs --compile";
  // Compares the whole text, so the command executed below is exactly the one a user is told to
  // run.
  EXPECT_EQ(reason, "ZurazaApiStubs.dll not found; run " + command);

  pm::RunOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(120);
  // Starts from the test's own environment and adds only the knowledge base, so the do-nothing
  // compiler given to the service is not handed on to this run.
  options.env = pm::current_environment();
  (*options.env)["ZURAZA_KB"] = kb.string();
  const auto done = pm::run_hidden(words_of(command), options);
  EXPECT_EQ(done.returncode, 0) << done.stdout_text << done.stderr_text;
  EXPECT_NE(done.stdout_text.find("wrote " + (kb / "stubs" / "ZurazaApiStubs.cs").string()), std::string::npos)
      << done.stdout_text;
  // The C# source is expected in each case, but the assembly can only be built where a compiler is
  // installed.
  if (testing_support::on_path("mcs") || testing_support::on_path("csc")) {
    EXPECT_TRUE(fs::exists(kb / "stubs" / "ZurazaApiStubs.dll")) << done.stdout_text;
  }
}

}  // namespace
}  // namespace serve::api
