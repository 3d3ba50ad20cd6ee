// The command-line parser of the offline build tools: options only, in the
// manner of Python's argparse, so every tool prints the same kind of usage,
// help and error texts.
//
//   ArgParser parser("build_parquet");
//   parser.add_value("--kb", "KB", "");
//   parser.add_value("--out", "OUT", "default: <kb>/parquet");
//   const ParsedArgs args = parser.parse({"--kb=data"});   // throws UsageError
//   args.value("--kb")                                      // "data"
//
// Options may be given in any order, a value follows as the next argument or
// after "=", and an unambiguous prefix names an option ("--k" for "--kb").
// "-h" and "--help" are always defined. Immutable after set-up; safe to share.
#pragma once

#include <map>
#include <ostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace scripts::tool_support {

// A command line the parser refuses; the message is argparse's error text
// (for example "unrecognized arguments: --bogus").
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParsedArgs {
  bool help = false;
  std::map<std::string, std::string> values;               // options given with a value
  std::map<std::string, std::vector<std::string>> lists;   // list options given (maybe empty)
  std::set<std::string> flags;                             // flags given

  std::optional<std::string> value(const std::string& option) const;
  std::optional<std::vector<std::string>> list(const std::string& option) const;
  bool flag(const std::string& option) const { return flags.contains(option); }
};

class ArgParser {
 public:
  explicit ArgParser(std::string prog, std::string description = "");

  // An option with one value; `help` may be empty (no help text).
  void add_value(std::string name, std::string metavar, std::string help);
  // An option with zero or more values, taken up to the next option.
  void add_list(std::string name, std::string metavar, std::string help);
  // An option without a value.
  void add_flag(std::string name, std::string help);

  ParsedArgs parse(const std::vector<std::string>& args) const;

  // "usage: prog [-h] [--kb KB] ...\n"
  std::string usage() const;
  // The usage, the description and the option list, as --help prints them.
  std::string help() const;
  // The usage and "prog: error: <message>", as a usage error prints them.
  std::string error_text(const std::string& message) const;

 private:
  enum class Kind { value, list, flag };
  struct Option {
    std::string name;
    Kind kind;
    std::string metavar;
    std::string help;
  };

  std::string resolve(const std::string& word) const;
  const Option& option(const std::string& name) const;
  static std::string invocation(const Option& option);
  static std::string usage_part(const Option& option);

  std::string prog_;
  std::string description_;
  std::vector<Option> options_;
};

// Runs a tool's body with the usage conventions of the build tools: a usage
// error prints error_text on `err` and gives 2, --help prints help() on
// `out` and gives 0; otherwise the body's status.
template <class Body>
int run_parsed(const ArgParser& parser, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               Body&& body) {
  ParsedArgs parsed;
  try {
    parsed = parser.parse(args);
  } catch (const UsageError& error) {
    err << parser.error_text(error.what());
    return 2;
  }
  if (parsed.help) {
    out << parser.help();
    return 0;
  }
  return body(parsed);
}

}  // namespace scripts::tool_support
