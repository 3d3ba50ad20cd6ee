// The tray's entry, through the real `brevane tray` command.
#include "brevane/tray/entry.h"

#include "brevane/process/process_manager.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <iostream>

namespace brevane::tray {
namespace {

namespace pm = brevane::process_manager;

// Runs the built executable as a child process and returns its exit status and both output
// streams. The application folder is a local, gone on return, so the result has to carry
// everything a test checks.
pm::CompletedProcess brevane_tray(const std::vector<std::string>& args) {
  testing_support::TempDir app;
  app.write("brevane-runtime/brevane-runtime", "");
  pm::RunOptions options;
  options.env = pm::current_environment();
  // Without a display the status window cannot open, wherever the tests run; the --dashboard case
  // relies on that.
  options.env->erase("DISPLAY");
  (*options.env)["ZURAZA_APP_DIR"] = app.path().string();
  (*options.env)["XDG_CONFIG_HOME"] = app.path().string();
  for (const char* name : {"ZURAZA_CONTEXT_URL", "ZURAZA_RUNNER_URL", "ZURAZA_EMBED_URL"}) {
    (*options.env)[name] = "http://127.0.0.1:9";
  }
  options.capture_output = true;
  options.timeout = std::chrono::seconds(60);
  std::vector<std::string> cmd{BREVANE_RUNTIME_EXE, "brevane.__main__", "tray"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return pm::run_hidden(cmd, options);
}

TEST(TrayEntry, ProbeWinsOverDashboardAndTellsDownByItsStatus) {
  const auto done = brevane_tray({"--probe", "--dashboard"});
  EXPECT_EQ(done.returncode, 1) << done.stderr_text;
  EXPECT_EQ(done.stderr_text, "");
  // An rfind from position 0 can match only at the start, so this is a prefix check. The rows
  // after it are searched with a leading newline, which ties them to the start of a line.
  EXPECT_EQ(done.stdout_text.rfind("DOWN  Context service         unreachable: ", 0), 0u) << done.stdout_text;
  EXPECT_NE(done.stdout_text.find("\nDOWN  Local runner            unreachable: "), std::string::npos);
  EXPECT_NE(done.stdout_text.find("\nOK    Embed / llama.cpp       optional/not running: "), std::string::npos);
  EXPECT_NE(done.stdout_text.find("\nWARN  Retrieval (hybrid)      "), std::string::npos);

  const auto no_display = brevane_tray({"--dashboard"});
  EXPECT_EQ(no_display.returncode, 1);
  EXPECT_EQ(no_display.stderr_text.rfind("brevane tray: cannot start the status window: ", 0), 0u) << no_display.stderr_text;

  // Called in-process: an unknown option gives 2, distinct from the 1 for a service that is down.
  EXPECT_EQ(main({"--bogus"}, std::cout, std::cerr), 2);
}

TEST(TrayEntry, ProbeLinesPadButNeverCut) {
  const std::vector<brevane::orchestration::ComponentStatus> statuses = {
      {"runner", "Local runner", "down", "unreachable"},
      {"hosted", "A component name longer than twenty-two", "ok", "fine"},
      {"x", "X", "odd", ""},
  };
  // The status is upper-cased and padded to 4, the name to 22, with two blanks after each. "X"
  // therefore fills 24 columns even before an empty detail, while the longer name stays whole and
  // pushes its detail right.
  EXPECT_EQ(probe_lines(statuses),
            "DOWN  Local runner            unreachable\n"
            "OK    A component name longer than twenty-two  fine\n"
            "ODD   X                       \n");
}

}  // namespace
}  // namespace brevane::tray
