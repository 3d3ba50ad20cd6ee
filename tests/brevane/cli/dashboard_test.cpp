/*
 * Checks the HTML text of the analytics page without a browser. Summaries are made from a log
 * folder or from events written in the test, or are an empty object, and then go through the
 * renderer or the function that writes the page to disk. The tests pin the layout, the escaping,
 * the order of counts and the handling of folders.
 */
#include "brevane/cli/dashboard.h"

#include "brevane/cli/analytics.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brevane::cli {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Dashboard, EmptySummaryFollowsThePageLayout) {
  TempDir tmp;
  // The folder "none" does not exist, and the summary must still come out, with no events, instead
  // of an error.
  const std::string page = render_html_dashboard(summarize_log_dir(tmp.path() / "none"));
  const auto lines = lines_of(page);
  // The indices below count from the top of the page, so a line added to the template moves all
  // the later ones. lines_of drops the final line end, which is why it is checked separately on
  // the whole page.
  ASSERT_EQ(lines.size(), 44u);
  EXPECT_EQ(lines[0], "<!doctype html>");
  EXPECT_EQ(lines[5], "  <style>");
  EXPECT_EQ(lines[6], "    body { font-family: \"Segoe UI\", Arial, sans-serif; margin: 32px; color: #1f2937; }");
  EXPECT_EQ(lines[15], "  </style>");
  EXPECT_EQ(lines[18], "  <h1>BREVANE Analytics</h1>");
  EXPECT_EQ(lines[21], "    <div class=\"card\"><div>Total Events</div><div class=\"value\">0</div></div>");
  EXPECT_EQ(lines[28], "    <tr><td>p50 ms</td><td>None</td></tr>");
  EXPECT_EQ(lines[32], "  <h2>Services</h2><table><tbody></tbody></table>");
  EXPECT_EQ(lines[36], "  <h2>Backends</h2><table><tbody></tbody></table>");
  EXPECT_EQ(lines[40], "    <tbody></tbody>");
  EXPECT_EQ(lines.back(), "</html>");
  EXPECT_TRUE(page.ends_with("</html>\n"));
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(Dashboard, EscapesTextsAndKeepsCountOrder) {
  // Service "b<x>" comes first in the events but has one against two for "a", so the table has to
  // follow the counts and not the order of arrival.
  Json summary = summarize_events({
      {{"service", "b<x>"}, {"status", "error"}, {"ts", "it's"}},
      {{"service", "a"}}, {{"service", "a"}},
  });
  summary["log_dir"] = "logs & more";
  const std::string page = render_html_dashboard(summary);
  EXPECT_NE(page.find("<div class=\"meta\">log_dir: logs &amp; more</div>"), std::string::npos);
  EXPECT_NE(page.find("<h2>Services</h2><table><tbody><tr><td>a</td><td>2</td></tr>\n<tr><td>b&lt;x&gt;</td><td>1</td></tr>"
                      "</tbody></table>"),
            std::string::npos);
  EXPECT_NE(page.find("<tbody><tr><td>it&#x27;s</td><td>b&lt;x&gt;</td><td>None</td><td>None</td><td>None</td></tr></tbody>"),
            std::string::npos);
  // A summary without the key shows None rather than failing.
  EXPECT_NE(render_html_dashboard(Json::object()).find("log_dir: None</div>"), std::string::npos);
}

TEST(Dashboard, WritesThroughMissingFoldersAndOverwrites) {
  TempDir tmp;
  const auto path = tmp.path() / "a" / "b" / "analytics.html";
  // The returned path is the normalized one, without the "." in the middle.
  EXPECT_EQ(write_html_dashboard(Json::object(), tmp.path() / "a" / "." / "b" / "analytics.html"), path);
  write_html_dashboard(summarize_events({{{"service", "x"}}}), path);
  EXPECT_NE(read_file(path).find("<td>x</td>"), std::string::npos);
  tmp.write("file", "");
  // A regular file stands where a folder would be needed.
  EXPECT_ANY_THROW(write_html_dashboard(Json::object(), tmp.path() / "file" / "x.html"));
}

}  // namespace
}  // namespace brevane::cli
