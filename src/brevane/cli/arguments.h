// The `brevane` command line's sub-commands and options, and the record of
// one parsed command line: a named value per destination of the chosen
// sub-command (and of its action, for `config` and `admin`).
//
//   auto parsed = parse_command_line({"members", "IPart7", "--no-via"});
//   if (parsed.exit_status) return *parsed.exit_status;  // help or usage error
//   parsed.args->flag("via");                            // false
//
// Usage errors print a usage line and the message on standard error and give
// status 2; help prints on standard output and gives status 0. Each call
// builds its own parser; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace brevane::cli {

// None, a text, an integer, a flag or a list of texts (repeatable options).
using ArgValue = std::variant<std::monostate, std::string, std::int64_t, bool, std::vector<std::string>>;

struct ParsedArgs {
  std::string command;
  std::map<std::string, ArgValue> values;

  bool has(const std::string& name) const { return values.contains(name); }
  // The value of `name`; nullopt when it is none or absent.
  std::optional<std::string> text(const std::string& name) const;
  std::optional<std::int64_t> integer(const std::string& name) const;
  bool flag(const std::string& name) const;
  std::optional<std::vector<std::string>> list(const std::string& name) const;
};

struct ParseResult {
  std::optional<ParsedArgs> args;   // set when a handler is to run
  std::optional<int> exit_status;   // set when the parser ended the run
};

// The sub-command words in the order help lists them.
std::vector<std::string> command_names();

// Parses the arguments after the program name; help and usage errors are
// written to `out` and `err`.
ParseResult parse_command_line(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace brevane::cli
