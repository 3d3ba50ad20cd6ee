// The status window as a person sees it: a real Tk window on an Xvfb
// display, against a running context service, read back from screenshots
// and closed with its "Close" button.
#include "brevane/orchestration/bring_up.h"
#include "brevane/orchestration/managed_service.h"
#include "brevane/orchestration/service_folder.h"
#include "brevane/process/process_manager.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace brevane::tray {
namespace {

namespace fs = std::filesystem;
namespace orch = brevane::orchestration;
namespace pm = brevane::process_manager;
using testing_support::on_path;
using Clock = std::chrono::steady_clock;

constexpr auto PATIENCE = std::chrono::seconds(60);

// An Xvfb server on a display number of this process's own.
class VirtualDisplay {
 public:
  VirtualDisplay() : name_(":" + std::to_string(500 + ::getpid() % 2000)) {
    server_.emplace(pm::popen_hidden({"Xvfb", name_, "-screen", "0", "800x400x24", "-nolisten", "tcp"}));
    const fs::path socket = "/tmp/.X11-unix/X" + name_.substr(1);
    for (const auto deadline = Clock::now() + PATIENCE; !fs::exists(socket) && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const std::string& name() const { return name_; }
  // Runs an X client on this display; its standard output.
  std::optional<std::string> run(const std::vector<std::string>& cmd) const {
    pm::RunOptions options;
    options.env = pm::current_environment();
    (*options.env)["DISPLAY"] = name_;
    options.capture_output = true;
    options.timeout = std::chrono::seconds(30);
    const auto done = pm::run_hidden(cmd, options);
    if (done.returncode != 0) return std::nullopt;
    return done.stdout_text;
  }

 private:
  std::string name_;
  std::optional<pm::Child> server_;
};

// The first of the X tools the tests need that is not installed, if any.
const char* missing_tool() {
  for (const char* tool : {"Xvfb", "xdotool", "import", "convert"}) {
    if (!on_path(tool)) return tool;
  }
  return nullptr;
}

// The status window's start options: on `display`, for `service`'s folder,
// with no embedding service and no context service URL of its own.
pm::StartOptions window_options(const VirtualDisplay& display, const testing_support::ServiceFolder& service) {
  pm::StartOptions options;
  options.env = pm::current_environment();
  (*options.env)["DISPLAY"] = display.name();
  (*options.env)["ZURAZA_APP_DIR"] = service.path().string();
  (*options.env)["XDG_CONFIG_HOME"] = service.path().string();
  (*options.env)["ZURAZA_EMBED_URL"] = "http://127.0.0.1:9";
  options.env->erase("ZURAZA_CONTEXT_URL");
  return options;
}

TEST(StatusWindow, ShowsTheRunningServiceAndClosesWithItsButton) {
  if (const char* tool = missing_tool()) GTEST_SKIP() << tool << " is not installed (tools/install_deps.sh)";
  testing_support::ServiceFolder service;
  service.up({.start_runner = false});
  ASSERT_TRUE(orch::is_running(service.path(), "hosted"));
  VirtualDisplay display;

  pm::StartOptions options = window_options(display, service);
  (*options.env)["ZURAZA_RUNNER_URL"] = "http://127.0.0.1:9";
  pm::Child window = pm::popen_hidden({BREVANE_RUNTIME_EXE, "brevane.__main__", "tray", "--dashboard"}, options);

  // Rows are drawn in their status colours: green text for the running
  // context service (found through services.json), red for the runner.
  const std::string shot = (service.path() / "status_window.png").string();
  std::string colours;
  for (const auto deadline = Clock::now() + PATIENCE; Clock::now() < deadline;) {
    if (display.run({"import", "-window", "root", shot})) {
      colours = display.run({"convert", shot, "-format", "%c", "histogram:info:-"}).value_or("");
      if (colours.find("#0B6B3A") != std::string::npos && colours.find("#B22222") != std::string::npos) break;
    }
    ASSERT_FALSE(window.poll()) << "the status window ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_NE(colours.find("#0B6B3A"), std::string::npos) << colours;
  EXPECT_NE(colours.find("#B22222"), std::string::npos);

  const auto geometry = display.run({"xdotool", "search", "--name", "BREVANE", "getwindowgeometry", "--shell"});
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find("WIDTH=680"), std::string::npos) << *geometry;
  EXPECT_NE(geometry->find("HEIGHT=300"), std::string::npos);
  ASSERT_TRUE(display.run({"xdotool", "mousemove", "642", "275", "click", "1"}));  // "Close"
  EXPECT_EQ(window.wait_for(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(display.run({"xdotool", "search", "--name", "BREVANE"}));
  EXPECT_TRUE(orch::is_running(service.path(), "hosted"));  // closing leaves the services as they were
}

// The lines of text in the colour within a part of a screenshot: the pixel
// rows holding the colour exactly, a gap of more than 5 rows between lines.
int text_lines(const VirtualDisplay& display, const std::string& shot, const std::string& area, const std::string& colour) {
  const auto pixels = display.run({"convert", shot, "-crop", area, "+repage", "-fill", "white", "+opaque", colour,
                                   "-fill", "black", "-opaque", colour, "txt:-"});
  std::set<int> inked;
  std::istringstream rows(pixels.value_or(""));
  for (std::string row; std::getline(rows, row);) {
    const auto comma = row.find(',');
    const auto colon = row.find(':');
    if (row.starts_with("#") || comma == std::string::npos || colon == std::string::npos) continue;
    if (row.find("#000000") != std::string::npos) inked.insert(std::stoi(row.substr(comma + 1, colon - comma - 1)));
  }
  int lines = 0;
  int previous = -100;
  for (const int y : inked) {
    if (y > previous + 6) ++lines;
    previous = y;
  }
  return lines;
}

// A detail longer than its column wraps inside it: more lines of text than
// in the name column, and none running into the column's right edge.
TEST(StatusWindow, LongDetailsWrapInsideTheirColumn) {
  if (const char* tool = missing_tool()) GTEST_SKIP() << tool << " is not installed (tools/install_deps.sh)";
  testing_support::ServiceFolder service;
  service.up({});  // the runner's detail names the simulator at length
  VirtualDisplay display;
  pm::StartOptions options = window_options(display, service);
  options.env->erase("ZURAZA_RUNNER_URL");
  pm::Child window = pm::popen_hidden({BREVANE_RUNTIME_EXE, "brevane.__main__", "tray", "--dashboard"}, options);

  const std::string shot = (service.path() / "wrapped.png").string();
  const std::string green = "#0B6B3A";
  // Below the headings, above the buttons.
  const std::string names = "190x185+12+60", details = "350x185+284+60", right_edge = "28x185+642+60";
  int name_lines = 0, detail_lines = 0;
  for (const auto deadline = Clock::now() + PATIENCE; Clock::now() < deadline;) {
    if (display.run({"import", "-window", "root", shot})) {
      name_lines = text_lines(display, shot, names, green);
      detail_lines = text_lines(display, shot, details, green);
      if (name_lines == 4 && detail_lines > name_lines) break;
    }
    ASSERT_FALSE(window.poll()) << "the status window ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(name_lines, 4) << "one line per component";
  EXPECT_GT(detail_lines, name_lines) << "the runner's detail takes a second line";
  EXPECT_EQ(text_lines(display, shot, right_edge, green), 0) << "no text reaches the column's edge";
  ASSERT_TRUE(display.run({"xdotool", "mousemove", "642", "275", "click", "1"}));  // "Close"
  EXPECT_EQ(window.wait_for(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace brevane::tray
