/*
 * Turns a command line into one promote_runs call and reports the outcome as a text line or as
 * JSON. run_parsed deals with usage errors and --help first, so promote_runs starts only after the
 * arguments have parsed. An exception from it becomes a message on `err` and status 1.
 */
#include "scripts/promote_runs/promote_runs_tool.h"

#include "brevane/text/json_text.h"
#include "scripts/promote_runs/promote_runs.h"
#include "scripts/tool_support/arg_parser.h"

#include <ostream>

namespace scripts::promote_runs {

namespace {

tool_support::ArgParser make_parser() {
  tool_support::ArgParser parser("promote_runs_to_validation");
  parser.add_value("--runner-log", "RUNNER_LOG", "");
  parser.add_value("--hosted-log", "HOSTED_LOG", "");
  parser.add_value("--validation-file", "VALIDATION_FILE", "");
  parser.add_flag("--json-out", "");
  return parser;
}

// Folds a missing option and an empty one, as in "--runner-log=", into nullopt, so promote_runs
// sees one form of "not given".
std::optional<fs::path> path_option(const tool_support::ParsedArgs& parsed, const std::string& name) {
  const auto value = parsed.value(name);
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

}  // namespace

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return tool_support::run_parsed(make_parser(), args, out, err, [&](const tool_support::ParsedArgs& parsed) {
    // run_parsed catches nothing that its body throws, so exceptions have to become a status here.
    try {
      // The three paths are matched by position, so their order matters.
      const PromotionSummary summary = promote_runs({path_option(parsed, "--runner-log"),
                                                     path_option(parsed, "--hosted-log"),
                                                     path_option(parsed, "--validation-file")});
      if (parsed.flag("--json-out")) {
        out << brevane::text::dumps(summary.to_json(), brevane::text::JsonStyle::indented(2)) << "\n";
      } else {
        out << "promoted=" << summary.promoted << " skipped_existing=" << summary.skipped_existing
            << " runner_passes=" << summary.runner_passes << "\n";
      }
      return 0;
    } catch (const std::exception& error) {
      err << "promote_runs_to_validation: " << error.what() << "\n";
      return 1;
    }
  });
}

}  // namespace scripts::promote_runs
