// A small command-line parser in the manner of the components' usage texts:
// positionals with choices, options with a value, switches, "-h/--help".
//
//   ArgParser parser("scripts.prefetch_model");
//   parser.add_positional("role", {"embed", "chat"});
//   parser.add_option("--timeout", "600", {}, "seconds to wait");
//   ParsedArgs args = parser.parse({"embed", "--timeout", "5"});
//   args.value("timeout")  // "5"
//
// A usage error throws runtime::ExitRequest(2) with "usage: ..." and
// "<prog>: error: <message>"; --help prints the help to standard output and
// throws ExitRequest(0). Values are not converted; callers test them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brevane::runtime {

class ParsedArgs {
 public:
  // The value of a positional or option by its destination name ("dry_run"
  // for "--dry-run"); nothing for an option without default not given.
  std::optional<std::string> value(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  void set(const std::string& dest, std::optional<std::string> value) { values_[dest] = std::move(value); }

 private:
  std::map<std::string, std::optional<std::string>> values_;
};

class ArgParser {
 public:
  explicit ArgParser(std::string prog) : prog_(std::move(prog)) {}

  void add_positional(const std::string& name, std::vector<std::string> choices = {}, std::string help = {});
  // `default_value` absent: the option has no value unless given.
  void add_option(const std::string& flag, std::optional<std::string> default_value,
                  std::vector<std::string> choices = {}, std::string help = {});
  void add_flag(const std::string& flag, std::string help = {});

  ParsedArgs parse(const std::vector<std::string>& args) const;
  std::string usage() const;
  std::string help() const;
  [[noreturn]] void error(const std::string& message) const;

 private:
  struct Spec {
    std::string flag;  // "--hf", or the positional's name
    std::string dest;
    bool positional = false;
    bool takes_value = true;
    std::optional<std::string> default_value;
    std::vector<std::string> choices;
    std::string help;
  };
  const Spec* find_option(const std::string& flag) const;
  void check_choice(const Spec& spec, const std::string& value) const;
  std::string metavar(const Spec& spec) const;

  std::string prog_;
  std::vector<Spec> specs_;
};

}  // namespace brevane::runtime
