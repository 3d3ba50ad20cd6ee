// The real runtime executable, started through the process layer: what a
// user or a parent process sees on its standard streams and exit status.
#include "brevane/process/process_manager.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using brevane::process_manager::CompletedProcess;
using brevane::process_manager::RunOptions;
using brevane::process_manager::run_hidden;

namespace {

// Puts the executable's path in front of args, which is taken by value so that the insertion
// leaves the caller's list alone. Both streams are captured because the tests compare them
// exactly, and the timeout of 30 seconds bounds a start that hangs.
CompletedProcess run_runtime(std::vector<std::string> args) {
  args.insert(args.begin(), BREVANE_RUNTIME_EXE);
  RunOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(30);
  return run_hidden(args, options);
}

}  // namespace

TEST(RuntimeExe, UsageAndUnknownComponents) {
  const std::string usage =
      "usage: brevane-runtime <module> [args...]\n"
      "example: brevane-runtime brevane.__main__ status\n";
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  // A name is matched as written, with no trimming or case folding. The entry with a leading space
  // is therefore reported with two spaces after the colon, one from the message and one from the
  // argument. A leading -m does not appear in the message.
  const Case cases[] = {
      {{}, usage},
      {{"brevane"}, "unknown portable entrypoint: brevane\n"},
      {{"-m", "brevane"}, "unknown portable entrypoint: brevane\n"},
      {{"Brevane.__main__"}, "unknown portable entrypoint: Brevane.__main__\n"},
      {{" brevane.__main__", "status"}, "unknown portable entrypoint:  brevane.__main__\n"},
  };
  for (const auto& c : cases) {
    CompletedProcess done = run_runtime(c.args);
    // back() on an empty vector is undefined, so the case without arguments gets a label of its
    // own.
    const std::string label = c.args.empty() ? "(no argument)" : c.args.back();
    EXPECT_EQ(done.returncode, 1) << label;
    EXPECT_EQ(done.stderr_text, c.stderr_text) << label;
    EXPECT_EQ(done.stdout_text, "") << label;
  }
}

TEST(RuntimeExe, ModuleFormRunsTheSameComponent) {
  CompletedProcess plain = run_runtime({"runner_service.worker_child"});
  // Status 2 differs from the 1 given for an unknown component, so it shows that the worker itself
  // was reached and complained about its arguments.
  EXPECT_EQ(plain.returncode, 2);
  EXPECT_NE(plain.stderr_text.find("--job-file"), std::string::npos) << plain.stderr_text;

  CompletedProcess via_m = run_runtime({"-m", "runner_service.worker_child"});
  // The second run is compared with the first rather than with fixed text, so the worker's message
  // may be reworded as long as --job-file stays in it.
  EXPECT_EQ(via_m.returncode, plain.returncode);
  EXPECT_EQ(via_m.stderr_text, plain.stderr_text);
  EXPECT_EQ(via_m.stdout_text, plain.stdout_text);
}

TEST(RuntimeExe, HelpListsTheComponents) {
  for (const char* flag : {"--help", "-h"}) {
    CompletedProcess done = run_runtime({flag});
    EXPECT_EQ(done.returncode, 0) << flag;
    EXPECT_EQ(done.stderr_text, "") << flag;
    // rfind with position 0 can only match at the very start, which makes this a prefix test.
    EXPECT_EQ(done.stdout_text.rfind("usage: brevane-runtime <module> [args...]\n", 0), 0u) << done.stdout_text;
    for (const char* component : {"brevane.__main__", "brevane.mcp_server", "serve.run_server",
                                  "runner_service.worker_child", "scripts.prefetch_model"}) {
      // The two spaces and the newline tie the match to the end of a list line, so a longer name
      // that begins with this one does not count.
      EXPECT_NE(done.stdout_text.find(std::string("  ") + component + "\n"), std::string::npos) << component;
    }
  }
}

// A link named `brevane` runs the command line with every argument, as the
// runtime's brevane.__main__ does; under any other name the first argument
// still names the component.
TEST(RuntimeExe, LinkNamedBrevaneRunsTheCommandLine) {
  const testing_support::TempDir dir;
  const std::filesystem::path link = dir.path() / "brevane";
  const std::filesystem::path other = dir.path() / "other-name";
  std::filesystem::create_symlink(BREVANE_RUNTIME_EXE, link);
  std::filesystem::create_symlink(BREVANE_RUNTIME_EXE, other);
  // The last list is empty: the link without arguments has to act like brevane.__main__ without
  // arguments, not like the launcher called without a module.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"no-such-command"}, {}}) {
    CompletedProcess direct = run_runtime([&] {
      std::vector<std::string> with{"brevane.__main__"};
      with.insert(with.end(), args.begin(), args.end());
      return with;
    }());
    RunOptions options;
    options.capture_output = true;
    options.timeout = std::chrono::seconds(30);
    std::vector<std::string> through{link.string()};
    through.insert(through.end(), args.begin(), args.end());
    CompletedProcess linked = run_hidden(through, options);
    EXPECT_EQ(linked.returncode, direct.returncode);
    EXPECT_EQ(linked.stdout_text, direct.stdout_text);
    EXPECT_EQ(linked.stderr_text, direct.stderr_text);
  }
  RunOptions options;
  options.capture_output = true;
  // Here the argument brevane is looked up as a component and refused, so it is the link's name
  // that makes the difference, not the fact that it is a link.
  CompletedProcess renamed = run_hidden({other.string(), "brevane"}, options);
  EXPECT_EQ(renamed.stderr_text, "unknown portable entrypoint: brevane\n");
}
