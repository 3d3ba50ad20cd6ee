/*
 * Turns an argument list into named string values, or throws ExitRequest. The add_ methods record
 * one Spec per argument; parse() seeds the defaults, walks the arguments once to set options and
 * collect plain words, then assigns those words to the positionals in declaration order. usage()
 * and help() are rendered from the same specs, and error() puts the usage text before its message.
 */
#include "brevane/runtime/arg_parser.h"

#include "brevane/runtime/exit_request.h"
#include "brevane/text/ascii.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace brevane::runtime {
namespace {

// "--dry-run" becomes "dry_run". The flag needs at least one character other than a dash, or
// substr throws.
std::string dest_of(const std::string& flag) {
  std::string dest = flag.substr(flag.find_first_not_of('-'));
  std::replace(dest.begin(), dest.end(), '-', '_');
  return dest;
}

std::string joined_choices(const std::vector<std::string>& choices, const char* separator) {
  std::string out;
  for (const auto& choice : choices) out += (out.empty() ? "" : separator) + choice;
  return out;
}

// Not an option: plain words and negative numbers ("-5", "-.5").
bool is_value(const std::string& arg) {
  // Empty text and a lone "-" count as values too, while "-." does not.
  if (arg.size() < 2 || arg[0] != '-') return true;
  // The cast keeps isdigit defined for bytes above 127, which may be negative as char.
  return std::isdigit(static_cast<unsigned char>(arg[1])) || (arg[1] == '.' && arg.size() > 2);
}

}  // namespace

std::optional<std::string> ParsedArgs::value(const std::string& dest) const {
  auto it = values_.find(dest);
  return it == values_.end() ? std::nullopt : it->second;
}

// True also for an option whose default applied, since only the presence of a value is tested.
bool ParsedArgs::flag(const std::string& dest) const { return value(dest).has_value(); }

void ArgParser::add_positional(const std::string& name, std::vector<std::string> choices, std::string help) {
  specs_.push_back({name, name, true, true, std::nullopt, std::move(choices), std::move(help)});
}

void ArgParser::add_option(const std::string& flag, std::optional<std::string> default_value,
                           std::vector<std::string> choices, std::string help) {
  specs_.push_back({flag, dest_of(flag), false, true, std::move(default_value), std::move(choices), std::move(help)});
}

void ArgParser::add_flag(const std::string& flag, std::string help) {
  specs_.push_back({flag, dest_of(flag), false, false, std::nullopt, {}, std::move(help)});
}

std::string ArgParser::metavar(const Spec& spec) const {
  if (!spec.choices.empty()) return "{" + joined_choices(spec.choices, ",") + "}";
  return text::ascii_upper(spec.dest);
}

std::string ArgParser::usage() const {
  std::string out = "usage: " + prog_ + " [-h]";
  // Two passes put options before positionals whatever the order of declaration, for instance
  // "usage: scripts.prefetch_model [-h] [--timeout TIMEOUT] {embed,chat}".
  for (const auto& spec : specs_) {
    if (spec.positional) continue;
    out += " [" + spec.flag + (spec.takes_value ? " " + metavar(spec) : "") + "]";
  }
  for (const auto& spec : specs_) {
    if (spec.positional) out += " " + metavar(spec);
  }
  return out;
}

std::string ArgParser::help() const {
  std::string positionals;
  for (const auto& spec : specs_) {
    if (spec.positional) positionals += "  " + metavar(spec) + (spec.help.empty() ? "" : "  " + spec.help) + "\n";
  }
  std::string out = usage() + "\n\n";
  if (!positionals.empty()) out += "positional arguments:\n" + positionals + "\n";
  out += "options:\n  -h, --help  show this help message and exit\n";
  for (const auto& spec : specs_) {
    if (spec.positional) continue;
    out += "  " + spec.flag + (spec.takes_value ? " " + metavar(spec) : "") +
           (spec.help.empty() ? "" : "  " + spec.help) + "\n";
  }
  return out;
}

void ArgParser::error(const std::string& message) const {
  throw ExitRequest(2, usage() + "\n" + prog_ + ": error: " + message);
}

// Matches the whole flag, so shortened forms are unknown. The pointer goes into specs_ and holds
// only until another argument is added.
const ArgParser::Spec* ArgParser::find_option(const std::string& flag) const {
  for (const auto& spec : specs_) {
    if (!spec.positional && spec.flag == flag) return &spec;
  }
  return nullptr;
}

void ArgParser::check_choice(const Spec& spec, const std::string& value) const {
  if (spec.choices.empty() || std::find(spec.choices.begin(), spec.choices.end(), value) != spec.choices.end()) return;
  std::string quoted;
  for (const auto& choice : spec.choices) quoted += (quoted.empty() ? "'" : ", '") + choice + "'";
  error("argument " + (spec.positional ? spec.dest : spec.flag) + ": invalid choice: '" + value + "' (choose from " +
        quoted + ")");
}

ParsedArgs ArgParser::parse(const std::vector<std::string>& args) const {
  ParsedArgs parsed;
  // Every declared name gets an entry first, so a given value simply replaces the default.
  // Defaults do not go through check_choice.
  for (const auto& spec : specs_) parsed.set(spec.dest, spec.default_value);
  std::vector<std::string> positionals;
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(help().c_str(), stdout);
      std::fflush(stdout);
      throw ExitRequest(0);
    }
    if (is_value(arg) || arg == "--") {
      if (arg != "--") positionals.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    const Spec* spec = find_option(arg.substr(0, equals));
    if (spec == nullptr) {
      // Kept for the end so that one message names all unknown arguments; a plain word after an
      // unknown flag is still taken as a positional.
      unknown.push_back(arg);
      continue;
    }
    if (!spec->takes_value) {
      if (equals != std::string::npos) error("argument " + spec->flag + ": ignored explicit argument '" + arg.substr(equals + 1) + "'");
      parsed.set(spec->dest, "1");
      continue;
    }
    std::string value;
    // The "=" form accepts any text, even empty or starting with a dash. The spaced form needs
    // is_value(), so "--timeout -5" works but "--timeout --x" is an error.
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size() && is_value(args[i + 1])) {
      // Advancing i keeps the value from being read again as a positional.
      value = args[++i];
    } else {
      error("argument " + spec->flag + ": expected one argument");
    }
    check_choice(*spec, value);
    parsed.set(spec->dest, value);
  }
  std::size_t next = 0;
  for (const auto& spec : specs_) {
    if (!spec.positional) continue;
    // A missing positional is reported ahead of any unknown arguments.
    if (next >= positionals.size()) error("the following arguments are required: " + spec.dest);
    check_choice(spec, positionals[next]);
    parsed.set(spec.dest, positionals[next++]);
  }
  while (next < positionals.size()) unknown.push_back(positionals[next++]);
  // Surplus words follow the unknown flags: with one positional declared, "embed x --bogus"
  // reports "--bogus x".
  if (!unknown.empty()) {
    std::string joined;
    for (const auto& u : unknown) joined += (joined.empty() ? "" : " ") + u;
    error("unrecognized arguments: " + joined);
  }
  return parsed;
}

}  // namespace brevane::runtime
