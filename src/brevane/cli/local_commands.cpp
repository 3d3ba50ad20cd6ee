#include "brevane/cli/local_commands.h"

#include "brevane/cli/analytics.h"
#include "brevane/cli/dashboard.h"
#include "brevane/cli/sdk_docs.h"
#include "brevane/text/json_text.h"

namespace brevane::cli {

int cmd_analytics(const ParsedArgs& args, Streams io) {
  std::optional<std::filesystem::path> log_dir;
  if (auto folder = args.text("log_dir")) log_dir = *folder;
  const auto summary = summarize_log_dir(log_dir);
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
