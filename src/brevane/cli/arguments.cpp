/*
 * Turns a command line into a ParsedArgs record with CLI11, driven by one table of commands,
 * arguments and actions. parse_command_line builds the parser from the table, checks the command
 * and action words itself so that a slip gets a suggestion, then lets CLI11 parse and copies the
 * results into a map keyed by destination. An Arg is registered by add_arg and read back by
 * given_value, so the two must agree on each Kind. Bound lists tie a CLI11 option to its Arg by
 * pointer, which is why the table has to stay alive and unmoved until the values are collected.
 */
#include "brevane/cli/arguments.h"

#include "brevane/cli/sdk_docs.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace brevane::cli {
namespace {

// The kind selects both the CLI11 registration in add_arg and the type stored by given_value. A
// flag_off stores false when given, so it is paired with a flag that has the same destination.
enum class Kind { text, integer, flag, flag_off, repeat, positional };

// One argument of a sub-command or action. `dest` defaults to the long name
// without dashes, "-" written "_"; flags that share a destination take the
// value of the one given last.
struct Arg {
  // With leading dashes the name is an option; without them CLI11 treats it as a positional.
  std::string name;
  Kind kind = Kind::text;
  // Needed when two arguments write one value, or when the key has to differ from the option, as
  // "--from" is stored under "from_type".
  std::string dest = {};
  // Left out, this is monostate, which the readers of ParsedArgs report as nullopt, or as false
  // for a flag.
  ArgValue fallback = {};
  // An empty list accepts any text.
  std::vector<std::string> choices = {};
  // Read for text and integer arguments only: add_arg makes a positional required whatever this
  // says, and returns before the check for flags and repeats.
  bool required = false;
  std::string help = {};
};

// A second word under a command. It has only its own arguments; the common ones are bound on the
// command's level.
struct Action {
  std::string name;
  std::vector<Arg> args;
};

// With `common` set, common_args() is bound as well, so `args` must not name one of those options
// again: CLI11 throws when an option is added twice. Commands without it, such as sdk, list their
// own --json-out.
struct Command {
  std::string name;
  std::string help;
  bool common;
  std::vector<Arg> args;
  std::vector<Action> actions = {};
};

// The helpers below keep the table short. Without a fallback the value stays none, so a handler
// can tell "not given" from a given text.
Arg text(std::string name, std::string help = {}) { return {.name = std::move(name), .help = std::move(help)}; }
Arg text_default(std::string name, std::string fallback) {
  return {.name = std::move(name), .fallback = std::move(fallback)};
}
Arg required_text(std::string name) { return {.name = std::move(name), .required = true}; }
// With no fallback an omitted number is none rather than 0.
Arg integer(std::string name, std::optional<std::int64_t> fallback = std::nullopt, std::string help = {}) {
  Arg arg{.name = std::move(name), .kind = Kind::integer, .help = std::move(help)};
  if (fallback) arg.fallback = *fallback;
  return arg;
}
// The false fallback makes an omitted flag a real bool. An argument that must stay none when
// omitted, such as --cache-enabled, is written out in the table instead.
Arg flag(std::string name, std::string help = {}) {
  return {.name = std::move(name), .kind = Kind::flag, .fallback = false, .help = std::move(help)};
}
Arg repeat(std::string name) { return {.name = std::move(name), .kind = Kind::repeat}; }
Arg positional(std::string name) { return {.name = std::move(name), .kind = Kind::positional, .required = true}; }
// The choices are checked on given values only; the fallback is stored without a check, so it has
// to be one of them.
Arg choice(std::string name, std::vector<std::string> choices, std::optional<std::string> fallback = std::nullopt) {
  Arg arg{.name = std::move(name), .choices = std::move(choices)};
  if (fallback) arg.fallback = *fallback;
  return arg;
}

const std::vector<std::string> BACKENDS = {"auto", "cpu", "cuda", "vulkan", "metal", "rocm", "sycl", "openvino"};
const char* const APP_DIR_HELP = "application folder (holds brevane-runtime/ and data/)";
const char* const EMBED_HF_HELP = "embedding model repo[:quant] to download";

// None of the texts has a fallback, so an omitted connection option stays none and does not look
// like a chosen value.
std::vector<Arg> common_args() {
  return {text("--hosted-url"),      text("--runner-url"),      text("--api-key"),       text("--runner-token"),
          text("--admin-token"),     text("--retrieval-backend"), text("--embedding-model"), flag("--json-out")};
}

// Commands whose output is a progress log, not a record: they take no --json-out.
bool prints_progress(const std::string& command) { return command == "up" || command == "down" || command == "restart"; }

// Shared by up and restart so that both accept the same options; restart passes false, which
// blanks the help of the flags but keeps that of the other options.
std::vector<Arg> up_args(bool with_flag_help) {
  auto help = [&](const char* text) { return with_flag_help ? std::string(text) : std::string(); };
  return {text("--app-dir", APP_DIR_HELP),
          choice("--backend", BACKENDS, "auto"),
          text("--embed-hf", EMBED_HF_HELP),
          flag("--with-embed", help("also start optional embed/llama.cpp server")),
          flag("--no-embed", help("deprecated no-op; embed is off by default")),
          flag("--no-runner", help("do not start the local runner")),
          flag("--no-model-download", help("skip prefetching the embedding GGUF (it downloads on first embed start)")),
          flag("--no-wait", help("do not wait for health before exiting")),
          flag("--quiet", help("suppress bootstrap/prefetch progress; print only final status"))};
}

// The single source for parsing, help order, command_names() and the suggestions. A new command,
// option or action is added here, and its handler reads the value under the name destination()
// gives. The defaults here are repeated as value_or fallbacks in the handlers, so change both
// together.
std::vector<Command> command_table() {
  const Arg gost_id = positional("gost_id");
  // The admin actions that use this have "hosted" stored when --target is omitted.
  const Arg target = choice("--target", {"hosted", "runner"}, "hosted");
  return {
      {"configure", "", false,
       {text("--hosted-url"), text("--runner-url"), text("--api-key"), text("--runner-token"), text("--admin-token"),
        flag("--store-secrets"), text("--retrieval-backend"), text("--embedding-model"), text("--session-id"),
        integer("--timeout-s"), integer("--runner-timeout-s"),
        {.name = "--cache-enabled", .kind = Kind::flag, .dest = "cache_enabled"},
        {.name = "--cache-disabled", .kind = Kind::flag_off, .dest = "cache_enabled"},
        integer("--cache-ttl-s"), text("--cache-dir"),
        text("--app-dir", "application folder (holds brevane-runtime/ and data/), for `up`/`down`")}},
      {"config", "", false, {}, {{"show", {flag("--show-secrets")}}, {"path", {}}}},
      {"doctor", "", true, {}},
      {"analytics", "", false, {text("--log-dir"), flag("--json-out"), text("--html-out")}},
      {"promote-runs", "", true,
       {text("--app-dir"), text("--runner-log"), text("--hosted-log"), text("--validation-file")}},
      {"sdk", "", false, {choice("--section", section_names()), flag("--json-out")}},
      {"context", "", true,
       {text("--task"), text("--task-file"), text_default("--start", "IApplication"), integer("--k", 8),
        flag("--no-retrieval")}},
      {"manifest", "", true, {}},
      {"version", "", true, {}},
      {"symbol", "", true, {positional("name"), flag("--strict")}},
      {"members", "", true,
       {positional("owner"), text("--kind"), {.name = "--via", .kind = Kind::flag, .fallback = true},
        {.name = "--no-via", .kind = Kind::flag_off, .dest = "via"}}},
      {"owners", "", true, {required_text("--member"), flag("--exclude-collections")}},
      {"coclass", "", true, {positional("name")}},
      {"enum", "", true, {positional("name"), text("--contains")}},
      {"app-const", "", true, {positional("name"), text("--contains")}},
      {"gost", "", true, {gost_id}},
      {"gost-current", "", true, {gost_id}},
      {"gost-search", "", true,
       {positional("query"), integer("--k", 8), flag("--all", "include obsolete/not-current rows")}},
      {"gost-refs", "", true, {gost_id, integer("--depth", 1)}},
      {"gost-text-search", "", true,
       {positional("query"), {.name = "--gost-id", .dest = "gost_id"}, integer("--k", 8),
        flag("--all", "include obsolete chunks")}},
      {"gost-section", "", true,
       {gost_id, required_text("--heading"), integer("--k", 12), flag("--all", "include obsolete chunks")}},
      {"gost-report", "", true, {}},
      {"admin", "", true, {},
       {{"state", {target}}, {"reload-graph", {}}, {"clear-gencache", {}}, {"shutdown", {target}}}},
      {"path", "", true,
       {{.name = "--from", .dest = "from_type", .fallback = std::string("IApplication")}, required_text("--to"),
        integer("--max-depth", 5)}},
      {"search", "", true,
       {positional("query"), integer("--k", 8), flag("--verify"),
        choice("--invalid-policy", {"demote", "filter", "keep"}, "demote")}},
      {"verify", "", true, {text("--file"), flag("--include-csharp")}},
      {"run", "", true,
       {text("--file"), repeat("--setup"), integer("--timeout-s", 20), text_default("--risk", "read"),
        text_default("--return-mode", "repr"), flag("--auto-repair")}},
      {"setup", "", true, {repeat("--step")}},
      {"introspect", "introspect a ZURAZA interface (typelib) or a live object (expression)", true,
       {text("--interface", "interface name to introspect from the installed .tlb"),
        text("--expression", "Python expression against `app` yielding a live object to introspect"),
        repeat("--setup")}},
      {"reset", "", true, {flag("--keep-documents")}},
      {"classify", "", true, {required_text("--file"), text("--task"), text("--code-file"), text("--context")}},
      {"check", "", true, {text("--task"), text("--task-file"), required_text("--file"), repeat("--setup"), flag("--live")}},
      {"tray", "notification-area status icon and status window (green/amber/red)", false,
       {flag("--dashboard", "show the status window only (no tray icon)"),
        flag("--probe", "probe all components once and print, then exit")}},
      {"status", "probe context, runner, optional embed/llama.cpp, and retrieval", true,
       {flag("--no-color", "disable ANSI colors")}},
      {"logs", "show local service/event logs", true,
       {text("--app-dir", "application folder with .tmp/logs/"),
        integer("--tail", 80, "number of lines to show from each log file (default 80)")}},
      {"up", "start context service + runner (embed server only with --with-embed)", true, up_args(true)},
      {"down", "stop context service + runner + optional embed server", true, {text("--app-dir", APP_DIR_HELP)}},
      {"restart", "stop then start all services", true, up_args(false)},
  };
}

// An explicit dest wins. Otherwise "--max-depth" loses its two leading dashes and becomes
// "max_depth", while the positional "gost_id" is kept whole. The name must hold a character other
// than a dash, or substr throws.
std::string destination(const Arg& arg) {
  if (!arg.dest.empty()) return arg.dest;
  std::string name = arg.name.substr(arg.name.find_first_not_of('-'));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The CLI11 options of one parser level, with the argument each stands for.
using Bound = std::vector<std::pair<CLI::Option*, const Arg*>>;

// Flags, positionals and repeats return from the switch at once; only texts and integers go on to
// the shared rules below it.
CLI::Option* add_arg(CLI::App& app, const Arg& arg) {
  CLI::Option* option = nullptr;
  switch (arg.kind) {
    case Kind::flag:
    case Kind::flag_off: return app.add_flag(arg.name, arg.help);
    case Kind::positional: return app.add_option(arg.name, arg.help)->required();
    // Each occurrence takes exactly one value and all occurrences are kept, so `--setup a --setup
    // b` gives two steps and a word after the value is not swallowed.
    case Kind::repeat: return app.add_option(arg.name, arg.help)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
    case Kind::integer:
      // Rejects a value that is no 64-bit integer while parsing, so that the later conversion in
      // given_value works on checked text.
      option = app.add_option(arg.name, arg.help)->check(CLI::TypeValidator<std::int64_t>("INT"));
      break;
    case Kind::text: option = app.add_option(arg.name, arg.help); break;
  }
  // A repeated option is no error: `--k 5 --k 9` gives 9.
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (!arg.choices.empty()) option->check(CLI::IsMember(arg.choices));
  if (arg.required) option->required();
  return option;
}

// Stores the address of each element of `args`, so the caller must pass a vector that outlives
// `bound` and is not changed meanwhile.
void bind_args(CLI::App& app, const std::vector<Arg>& args, Bound& bound) {
  for (const Arg& arg : args) bound.emplace_back(add_arg(app, arg), &arg);
}

// Called for options that appeared on the command line only; the alternative stored here decides
// which ParsedArgs reader finds the value.
ArgValue given_value(CLI::Option& option, const Arg& arg) {
  switch (arg.kind) {
    case Kind::flag: return true;
    case Kind::flag_off: return false;
    case Kind::repeat: return option.results();
    case Kind::integer: return option.as<std::int64_t>();
    default: return option.as<std::string>();
  }
}

// Fallbacks first, then the given options in command-line order, so the last
// of two flags sharing a destination wins.
void collect(const CLI::App& app, const Bound& bound, std::map<std::string, ArgValue>& values) {
  // The first Arg of a shared destination supplies the fallback. For members, --via sets true and
  // the none of --no-via is then skipped; with the two swapped in the table the default would be
  // lost. A value that is none still gets a key, so has() is true for it.
  for (const auto& [option, arg] : bound) {
    if (!values.contains(destination(*arg))) values[destination(*arg)] = arg->fallback;
  }
  // Walking the parse order rather than the table lets the later flag overwrite the earlier:
  // `--via --no-via` ends false, `--no-via --via` ends true.
  for (const CLI::Option* given : app.parse_order()) {
    for (const auto& [option, arg] : bound) {
      if (option == given) values[destination(*arg)] = given_value(*option, *arg);
    }
  }
}

// Follows the selected sub-commands down from the root, giving for example "brevane admin state".
// When parsing failed early the path stops at the last level reached.
std::string usage_path(const CLI::App& app) {
  std::string path = "brevane";
  for (const CLI::App* level = &app; level != nullptr;) {
    const auto selected = level->get_subcommands();
    if (selected.empty()) break;
    level = selected.front();
    path += " " + level->get_name();
  }
  return path;
}

// Edit distance with adjacent transpositions, on bytes.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`, so the
  // last cell is the answer. A letter of two UTF-8 bytes can count as two edits.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against an empty text the distance is the length, which fills the first column and the first
  // row.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping a byte, inserting one, and keeping or replacing one.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours count as one edit. For "gots" and "gost", d[4][4] becomes d[2][2] + 1 =
      // 1; without this it would be 2, and nearest_name would no longer suggest gost.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The name closest to `word`, when it is a likely slip: at most two edits,
// and fewer than half the word's letters.
std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  // Starting at 3 with a strict comparison admits at most two edits.
  std::size_t best_distance = 3;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(word, name);
    // The length used is that of the longer word. "rum" against "run" passes with 2 < 3, but "ud"
    // against "up" fails with 2 < 2, so very short words get no guess. On a tie the earlier name
    // stays.
    if (distance < best_distance && distance * 2 < std::max(word.size(), name.size())) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

// Why the first word is no command: an option before the command word, or
// a word that is not in the table. Nothing when it is a command (or absent).
std::optional<std::string> misplaced_first_word(const std::vector<std::string>& argv, const std::vector<Command>& table) {
  // Help and an empty line are left to CLI11, which prints the help or reports the missing
  // command.
  if (argv.empty() || argv.front() == "-h" || argv.front() == "--help") return std::nullopt;
  const std::string& word = argv.front();
  std::vector<std::string> names;
  for (const Command& command : table) names.push_back(command.name);
  if (std::find(names.begin(), names.end(), word) != names.end()) return std::nullopt;
  // Leading dashes are dropped before comparing, so "--version" matches the command version at
  // distance 0. For a word of dashes only, find_first_not_of gives npos, and the min turns that
  // into an empty text instead of an exception.
  const auto nearest = nearest_name(word.substr(std::min(word.find_first_not_of('-'), word.size())), names);
  if (word.starts_with("-")) {
    if (nearest) return word + " is not an option of brevane (did you mean the command " + *nearest + "?)";
    return word + " is not an option of brevane itself; options follow the command word (brevane <command> " + word + ")";
  }
  return "'" + word + "' is not a brevane command" + (nearest ? " (did you mean " + *nearest + "?)" : "; see brevane --help");
}

// Why the word after `config` or `admin` (past admin's own options) is no
// action of it; nothing when it is one or there is none.
std::optional<std::string> misplaced_action(const std::vector<std::string>& argv, const std::vector<Command>& table) {
  // Reads argv.front(), so argv must not be empty; rejected_word checks that first.
  const auto command = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == argv.front(); });
  if (command == table.end() || command->actions.empty()) return std::nullopt;
  // Looks for the action word behind the command's options, counting --json-out and -h as one word
  // and other options as two with their value. In `admin --hosted-url X state` the index goes from
  // 1 to 3 and finds "state".
  std::size_t at = 1;
  while (at < argv.size() && argv[at].starts_with("-")) at += argv[at] == "--json-out" || argv[at] == "-h" ? 1 : 2;
  // A missing action is left to CLI11, whose error is reworded by error_message.
  if (at >= argv.size()) return std::nullopt;
  std::vector<std::string> actions;
  for (const Action& action : command->actions) actions.push_back(action.name);
  if (std::find(actions.begin(), actions.end(), argv[at]) != actions.end()) return std::nullopt;
  const auto nearest = nearest_name(argv[at], actions);
  return "'" + argv[at] + "' is not an action of brevane " + command->name + " (" +
         (nearest ? "did you mean " + *nearest + "?" : "the actions are " + CLI::detail::join(actions, ", ")) + ")";
}

// Writes the usage error for a command or action word that is none; true
// when there was one.
bool rejected_word(const std::vector<std::string>& argv, const std::vector<Command>& table, std::ostream& err) {
  // The first word is checked before the action, because misplaced_action has nothing to say about
  // a word that is no command.
  if (const auto problem = misplaced_first_word(argv, table)) {
    err << "usage: brevane [-h] <command> ...\n" << "brevane: error: " << *problem << std::endl;
    return true;
  }
  if (const auto problem = argv.empty() ? std::nullopt : misplaced_action(argv, table)) {
    err << "usage: brevane " << argv.front() << " [-h] <action> ...\n" << "brevane: error: " << *problem << std::endl;
    return true;
  }
  return false;
}

// Rewords CLI11's missing-subcommand and extra-argument errors; other errors keep their own text.
// The first case compares CLI11's exact wording, so a changed text there would fall through to the
// original message.
std::string error_message(const CLI::ParseError& error, const CLI::App& app) {
  if (dynamic_cast<const CLI::RequiredError*>(&error) && std::string(error.what()) == "A subcommand is required") {
    const auto selected = app.get_subcommands();
    if (selected.empty()) return "the following arguments are required: command";
    // A command was selected, so its action is what is missing: `config` alone names
    // "config_action", the key under which the action is later stored.
    return "the following arguments are required: " + selected.front()->get_name() + "_action";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    // The arguments are parsed last to first; the extras are named in the order given.
    const CLI::App* level = &app;
    while (!level->get_subcommands().empty()) level = level->get_subcommands().front();
    // Extras are read from the deepest selected level. If that level has none, the library's
    // message is used.
    const auto extras = level->remaining();
    if (!extras.empty()) return "unrecognized arguments: " + CLI::detail::join(extras, " ");
  }
  return error.what();
}

}  // namespace

// A value of another type counts as absent, here and in the readers below: text("k") is nullopt
// although integer("k") has a value.
std::optional<std::string> ParsedArgs::text(const std::string& name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  if (const auto* value = std::get_if<std::string>(&it->second)) return *value;
  return std::nullopt;
}

std::optional<std::int64_t> ParsedArgs::integer(const std::string& name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  if (const auto* value = std::get_if<std::int64_t>(&it->second)) return *value;
  return std::nullopt;
}

// False stands for absent, none and false alike, so this cannot tell whether --cache-enabled or
// --cache-disabled was given at all; `values` can.
bool ParsedArgs::flag(const std::string& name) const {
  const auto it = values.find(name);
  const auto* value = it == values.end() ? nullptr : std::get_if<bool>(&it->second);
  return value && *value;
}

// A repeatable option that was not given is nullopt, not an empty list.
std::optional<std::vector<std::string>> ParsedArgs::list(const std::string& name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  if (const auto* value = std::get_if<std::vector<std::string>>(&it->second)) return *value;
  return std::nullopt;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& command : command_table()) names.push_back(command.name);
  return names;
}

// The result holds either args or an exit status, never both. `table`, `common` and
// `common_without_json` are locals of the whole call because the Bound lists point into them.
ParseResult parse_command_line(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  const std::vector<Command> table = command_table();
  CLI::App app{"", "brevane"};
  app.require_subcommand(1);
  // One parser level, a command or an action, with its options. CLI11 owns the App.
  struct Level {
    CLI::App* app;
    Bound bound;
  };
  std::vector<Level> levels;
  // Room for a command and four actions each, the most the table has now, so the vector does not
  // grow while `level` or `inner` refers into it.
  levels.reserve(table.size() * 5);
  const std::vector<Arg> common = common_args();
  std::vector<Arg> common_without_json;
  std::copy_if(common.begin(), common.end(), std::back_inserter(common_without_json),
               [](const Arg& arg) { return arg.name != "--json-out"; });
  // Options are bound for the command given alone (binding all of them
  // costs more than the rest of a command's start); for every command when
  // none of them is given, so help and errors read the same.
  const auto given = std::find_if(argv.begin(), argv.end(), [](const std::string& a) { return !a.starts_with("-"); });
  // A word that is no command leaves this false and all options are bound. With `symbol IPart7
  // --strict` only symbol's options are.
  const bool one_command = given != argv.end() && std::any_of(table.begin(), table.end(), [&](const Command& c) {
    return c.name == *given;
  });
  for (const Command& command : table) {
    // The name is registered even when its options are skipped below, so the general help still
    // lists the command.
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    Level& level = levels.emplace_back(Level{sub, {}});
    if (one_command && command.name != *given) continue;
    if (command.common) bind_args(*sub, prints_progress(command.name) ? common_without_json : common, level.bound);
    bind_args(*sub, command.args, level.bound);
    if (command.actions.empty()) continue;
    sub->require_subcommand(1);
    for (const Action& action : command.actions) {
      CLI::App* action_app = sub->add_subcommand(action.name);
      Level& inner = levels.emplace_back(Level{action_app, {}});
      bind_args(*action_app, action.args, inner.bound);
    }
  }
  // Runs ahead of CLI11 so that a mistyped word is reported with a suggestion rather than as an
  // unrecognized argument.
  if (rejected_word(argv, table, err)) return {.exit_status = 2};
  // CLI11's vector overload takes the words from the back, so {"symbol", "IPart7"} has to be
  // passed as {"IPart7", "symbol"}.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help() << std::flush;
    return {.exit_status = 0};
  } catch (const CLI::ParseError& error) {
    err << "usage: " << usage_path(app) << " [-h] ...\n" << "brevane: error: " << error_message(error, app) << std::endl;
    return {.exit_status = 2};
  }
  ParsedArgs parsed;
  // A command's level precedes those of its actions, so both write into the one map with the
  // command's values first. Levels that were not selected are skipped, and so their fallbacks do
  // not appear.
  for (const Level& level : levels) {
    if (!level.app->parsed()) continue;
    collect(*level.app, level.bound, parsed.values);
    // A level directly under the root names the command; a deeper one is an action and is stored
    // as, for example, admin_action = "state".
    if (level.app->get_parent() == &app) {
      parsed.command = level.app->get_name();
    } else {
      parsed.values[level.app->get_parent()->get_name() + "_action"] = level.app->get_name();
    }
  }
  return {.args = std::move(parsed)};
}

}  // namespace brevane::cli
