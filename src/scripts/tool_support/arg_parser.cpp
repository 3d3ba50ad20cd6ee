/*
 * Reads a tool's arguments against a table of declared options and builds the usage, help and
 * error texts from that same table. The add_ methods fill options_ in the order in which the texts
 * list them. parse then resolves each option word to a full name, looks up its kind and takes the
 * values that kind allows. Bad input leaves as UsageError, which run_parsed turns into error_text
 * and status 2.
 */
#include "scripts/tool_support/arg_parser.h"

#include <algorithm>
#include <ostream>

namespace scripts::tool_support {

namespace {

// argparse starts option help at this column at most; longer invocations put
// their help on the next line.
constexpr std::size_t MAX_HELP_POSITION = 24;

// A lone "-" counts as a value, while "-5" or "-x" counts as an option, so a value starting with a
// dash has to follow "=", as in "--kb=-x".
bool looks_like_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

}  // namespace

std::optional<std::string> ParsedArgs::value(const std::string& option) const {
  const auto it = values.find(option);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// An option given without values yields an empty list, not nullopt, so a caller can tell a bare
// "--tlbs" from no --tlbs.
std::optional<std::vector<std::string>> ParsedArgs::list(const std::string& option) const {
  const auto it = lists.find(option);
  if (it == lists.end()) return std::nullopt;
  return it->second;
}

ArgParser::ArgParser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
  // As the first entry, --help leads the usage and help texts, and a prefix such as "--he"
  // resolves to it like any other.
  options_.push_back({"--help", Kind::flag, "", "show this help message and exit"});
}

void ArgParser::add_value(std::string name, std::string metavar, std::string help) {
  options_.push_back({std::move(name), Kind::value, std::move(metavar), std::move(help)});
}

void ArgParser::add_list(std::string name, std::string metavar, std::string help) {
  options_.push_back({std::move(name), Kind::list, std::move(metavar), std::move(help)});
}

void ArgParser::add_flag(std::string name, std::string help) {
  options_.push_back({std::move(name), Kind::flag, "", std::move(help)});
}

std::string ArgParser::resolve(const std::string& word) const {
  std::vector<std::string> matches;
  for (const Option& candidate : options_) {
    // An exact name wins at once, even when a longer option starts with it.
    if (candidate.name == word) return word;
    // The length check keeps a bare "--", as left from "--=x", from matching every option. With
    // --help and --hosted-log declared, "--h" finds both and is refused, while "--ho" gives
    // --hosted-log.
    if (word.size() > 2 && candidate.name.starts_with(word)) matches.push_back(candidate.name);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    std::string list;
    for (const std::string& match : matches) list += (list.empty() ? "" : ", ") + match;
    throw UsageError("ambiguous option: " + word + " could match " + list);
  }
  throw UsageError("unrecognized arguments: " + word);
}

const ArgParser::Option& ArgParser::option(const std::string& name) const {
  // The name has to come from resolve: one that is not in options_ would dereference the end
  // iterator.
  return *std::find_if(options_.begin(), options_.end(), [&](const Option& o) { return o.name == name; });
}

ParsedArgs ArgParser::parse(const std::vector<std::string>& args) const {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      // Parsing goes on, so a bad argument after -h still gives a usage error instead of the help.
      parsed.help = true;
      continue;
    }
    if (!arg.starts_with("--") || arg == "--") throw UsageError("unrecognized arguments: " + arg);
    const auto equals = arg.find('=');
    const Option& spec = option(resolve(arg.substr(0, equals)));
    std::optional<std::string> inline_value;
    // Splits at the first "=": "--kb=a=b" gives "a=b", and "--kb=" gives an empty value, which
    // counts as given.
    if (equals != std::string::npos) inline_value = arg.substr(equals + 1);
    if (spec.kind == Kind::flag) {
      if (inline_value) throw UsageError("argument " + spec.name + ": ignored explicit argument '" + *inline_value + "'");
      if (spec.name == "--help") parsed.help = true;
      else parsed.flags.insert(spec.name);
      continue;
    }
    if (spec.kind == Kind::list) {
      std::vector<std::string>& items = parsed.lists[spec.name];
      items.clear();  // a repeated option replaces the earlier list
      // After "=" the list is just that one item: in "--tlbs=a b" the word b is then refused as
      // unrecognized.
      if (inline_value) items.push_back(*inline_value);
      while (!inline_value && i + 1 < args.size() && !looks_like_option(args[i + 1])) items.push_back(args[++i]);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
        throw UsageError("argument " + spec.name + ": expected one argument");
      }
      inline_value = args[++i];
    }
    // Keyed by the full name, so value("--kb") finds what "--k=data" set. A repeated option keeps
    // its last value.
    parsed.values[spec.name] = *inline_value;
  }
  return parsed;
}

std::string ArgParser::invocation(const Option& option) {
  if (option.name == "--help") return "-h, --help";
  if (option.kind == Kind::flag) return option.name;
  if (option.kind == Kind::list) return option.name + " [" + option.metavar + " ...]";
  return option.name + " " + option.metavar;
}

std::string ArgParser::usage_part(const Option& option) {
  if (option.name == "--help") return "[-h]";
  return "[" + invocation(option) + "]";
}

std::string ArgParser::usage() const {
  std::string text = "usage: " + prog_;
  for (const Option& o : options_) text += " " + usage_part(o);
  return text + "\n";
}

std::string ArgParser::help() const {
  std::string text = usage();
  if (!description_.empty()) text += "\n" + description_ + "\n";
  text += "\noptions:\n";
  std::size_t widest = 0;
  for (const Option& o : options_) widest = std::max(widest, invocation(o).size());
  // Two columns go to the indent and two to the gap: with "--tlbs [TLBS ...]" (17 characters) as
  // the widest, help starts at column 21.
  const std::size_t column = std::min(MAX_HELP_POSITION, widest + 4);
  for (const Option& o : options_) {
    std::string line = "  " + invocation(o);
    if (!o.help.empty()) {
      if (line.size() + 2 > column) line += "\n" + std::string(column, ' ');
      else line += std::string(column - line.size(), ' ');
      line += o.help;
    }
    text += line + "\n";
  }
  return text;
}

std::string ArgParser::error_text(const std::string& message) const {
  return usage() + prog_ + ": error: " + message + "\n";
}

}  // namespace scripts::tool_support
