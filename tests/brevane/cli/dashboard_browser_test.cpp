// Opens the dashboard of a fixture event log in headless Chromium: the page
// must load without console messages, show the fixture's figures and render
// to a screenshot (kept as build/tests/analytics_dashboard.png).
#include "brevane/cli/analytics.h"
#include "brevane/cli/dashboard.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace brevane::cli {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Looks through PATH from left to right and returns the first executable called chromium. For
// "/a:/b" it tries /a/chromium, cuts off "/a:", tries /b/chromium and stops. An unset or empty
// PATH gives no result.
std::optional<fs::path> chromium_on_path() {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Without this exit the last element would be tried forever: npos + 1 wraps round to 0, and
    // erasing nothing leaves rest as it was.
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return std::nullopt;
}

// The status is what pclose returns, a wait status and not a plain exit code. Zero means success,
// and -1 remains when the shell could not be started.
struct Output {
  int status = -1;
  std::string text;  // stdout and stderr
};

// The line is run by a shell. The two paths are put in single quotes, so they must not contain
// one; args goes in as it is, and the caller has to quote inside it.
Output run_chromium(const fs::path& chromium, const fs::path& profile, const std::string& args) {
  std::string command = "'" + chromium.string() +
                        "' --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                        " --disable-component-update --disable-sync --enable-logging=stderr --v=0 --user-data-dir='" +
                        profile.string() + "'";
  if (::geteuid() == 0) command += " --no-sandbox";  // Chromium refuses to start as root otherwise
  command += " " + args + " 2>&1";
  Output out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  // Reads up to the end of the output before closing, so Chromium does not stall on a full pipe.
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;) out.text.append(buffer.data(), n);
  // The pointer gives up the stream first, as its deleter would otherwise close it a second time.
  // The deleter is there for an exception during reading.
  out.status = ::pclose(pipe.release());
  return out;
}

TEST(DashboardBrowser, LoadsWithoutConsoleMessagesAndShowsTheFigures) {
  const auto chromium = chromium_on_path();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (tools/install_deps.sh installs it)";
  TempDir tmp;
  const auto summary = summarize_log_dir(fs::path(BREVANE_SOURCE_DIR) / "tests" / "fixtures" / "analytics");
  // The figures below belong to this fixture log; if it changes, the test stops here with a clear
  // number.
  ASSERT_EQ(summary["total_events"], 17);
  const fs::path page = write_html_dashboard(summary, tmp.path() / "analytics.html");

  const Output dom = run_chromium(*chromium, tmp.path() / "profile", "--dump-dom 'file://" + page.string() + "'");
  ASSERT_EQ(dom.status, 0) << dom.text;
  for (const char* figure : {"<div>Total Events</div><div class=\"value\">17</div>",
                             "<div>Error Events</div><div class=\"value\">3</div>",
                             "<div>Code Submissions</div><div class=\"value\">9</div>",
                             "<div>Unique Code Hashes</div><div class=\"value\">6</div>",
                             "<td>run_timeout</td>", "<td>req_h9</td>"}) {
    EXPECT_NE(dom.text.find(figure), std::string::npos) << figure;
  }
  // Page messages reach the captured text because Chromium logs to standard error, which is merged
  // into the pipe.
  EXPECT_EQ(dom.text.find("CONSOLE"), std::string::npos) << dom.text;

  const fs::path shot = fs::path(BREVANE_TEST_APP_DIR) / "tests" / "analytics_dashboard.png";
  // Removing the old picture keeps the size check from passing on one left by an earlier run.
  fs::remove(shot);
  const Output picture = run_chromium(*chromium, tmp.path() / "profile",
                                      "--window-size=1200,1500 --screenshot='" + shot.string() + "' 'file://" +
                                          page.string() + "'");
  ASSERT_EQ(picture.status, 0) << picture.text;
  EXPECT_GT(fs::file_size(shot), 10000u);
}

}  // namespace
}  // namespace brevane::cli
