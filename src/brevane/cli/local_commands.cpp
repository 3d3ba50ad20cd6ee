/*
 * Runs the analytics and SDK guide commands, which share one shape: build the data, choose an
 * output form, write it to the given stream, return 0. Neither command catches exceptions, so
 * failures pass to the caller. The one exception is the search for the log folder, where an error
 * falls back to a default.
 */
#include "brevane/cli/local_commands.h"

#include "brevane/cli/analytics.h"
#include "brevane/cli/dashboard.h"
#include "brevane/cli/sdk_docs.h"
#include "brevane/cli/service_commands.h"
#include "brevane/orchestration/bring_up.h"
#include "brevane/text/json_text.h"

#include <cstdlib>

namespace brevane::cli {

namespace {

// --log-dir, else ZURAZA_LOG_DIR, else the logs of the application folder
// the services write to (wherever the command runs), else default_log_dir().
std::optional<std::filesystem::path> analytics_log_dir(const ParsedArgs& args) {
  if (auto folder = args.text("log_dir")) return std::filesystem::path(*folder);
  // Only presence counts: a variable set to an empty string also ends the search here.
  if (std::getenv("ZURAZA_LOG_DIR") != nullptr) return std::nullopt;
  try {
    return orchestration::resolve_app_dir(resolved_config(args)) / ".tmp" / "logs";
  } catch (const std::exception&) {
    return std::nullopt;  // no application folder, or no readable configuration
  }
}

}  // namespace

int cmd_analytics(const ParsedArgs& args, Streams io) {
  const std::optional<std::filesystem::path> log_dir = analytics_log_dir(args);
  const auto summary = summarize_log_dir(log_dir);
  // A non-empty --html-out wins over --json-out, and the output is then just the path written.
  if (const auto html = args.text("html_out"); html && !html->empty()) {
    io.out << write_html_dashboard(summary, *html).string() << '\n';
  } else if (args.flag("json_out")) {
    io.out << brevane::text::pretty(summary) << '\n';
  } else {
    io.out << format_summary(summary) << '\n';
  }
  return 0;
}

int cmd_sdk(const ParsedArgs& args, Streams io) {
  const auto section = args.text("section");
  if (args.flag("json_out")) {
    io.out << brevane::text::pretty(as_dict(section)) << '\n';
  } else {
    io.out << render(section) << '\n';
  }
  return 0;
}

}  // namespace brevane::cli
