/*
 * Parses the command line, fills in default paths and runs either the builder or the checker,
 * turning the outcome into a summary line or an error message with an exit status. The work sits
 * in a callback handed to run_parsed along with the parser and both streams.
 */
#include "scripts/build_app_kb/build_app_kb.h"

#include "brevane/runtime/environment.h"
#include "scripts/build_app_kb/app_constants.h"
#include "scripts/tool_support/arg_parser.h"
#include "serve/foundation/config.h"

#include <ostream>

namespace scripts::build_app_kb {

namespace {

tool_support::ArgParser make_parser() {
  tool_support::ArgParser parser("build_app_kb");
  parser.add_value("--source", "SOURCE", "");
  parser.add_value("--out", "OUT", "");
  parser.add_flag("--check", "validate generated JSONL only");
  return parser;
}

fs::path app_kb_dir() {
  return serve::config::Settings::from_environment(brevane::runtime::process_env, serve::config::default_root())
             .KB_DIR /
         "app_kb";
}

}  // namespace

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return tool_support::run_parsed(make_parser(), args, out, err, [&](const tool_support::ParsedArgs& parsed) {
    // Each option given on the command line wins over the path derived from the settings.
    const fs::path source = parsed.value("--source").value_or((app_kb_dir() / "source" / "app_constants.json").string());
    const fs::path output = parsed.value("--out").value_or((app_kb_dir() / "app_constants.jsonl").string());
    try {
      // With --check the file named by --out becomes the input, and source is not read.
      const auto records = parsed.flag("--check") ? validate(output) : build(source, output);
      out << "validated " << records.size() << " app-constant groups / " << value_count(records)
          << " values: " << output.string() << "\n";
      return 0;
    } catch (const std::exception& error) {
      err << error.what() << "\n";
      return 1;
    }
  });
}

}  // namespace scripts::build_app_kb
