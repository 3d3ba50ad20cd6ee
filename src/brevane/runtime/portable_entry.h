// The runtime executable's component dispatch: the first argument names one
// of seven components, the rest go to it, and its result becomes the exit
// status.
//
//   brevane-runtime serve.run_server combined --port 0
//   brevane-runtime -m serve.run_server combined --port 0   (same thing)
//   brevane status    (a link named brevane: brevane-runtime brevane.__main__ status)
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brevane::portable_entry {

// Whatever a component's main returns; turned into an exit status by
// as_exit_code (null, integers, truth values, numbers, numeral texts).
using ComponentResult = nlohmann::json;

// A main that takes the component's argument list.
using ListMain = std::function<ComponentResult(const std::vector<std::string>&)>;
// A main that takes nothing (the MCP server) or parses the process argument
// vector itself (the launchers).
using PlainMain = std::function<ComponentResult()>;

enum class Invocation {
  with_arguments,    // main(remaining arguments)
  ignore_arguments,  // main(), remaining arguments dropped
  replaced_argv,     // main() with the process argument vector set to
                     // [name, remaining arguments...] for the run
};

struct Component {
  std::string name;
  Invocation invocation;
  // Loads the component and hands out its main: a ListMain for
  // with_arguments, a PlainMain otherwise.
  std::function<std::variant<ListMain, PlainMain>()> load;
};

using Entry = std::function<ComponentResult(const std::vector<std::string>&)>;

inline constexpr const char* USAGE =
    "usage: brevane-runtime <module> [args...]\n"
    "example: brevane-runtime brevane.__main__ status";
inline constexpr const char* UNKNOWN_PREFIX = "unknown portable entrypoint: ";
// The runtime started under this file name (the application folder's link)
// runs the command line with all its arguments.
inline constexpr const char* COMMAND_LINE_NAME = "brevane";
inline constexpr const char* COMMAND_LINE_COMPONENT = "brevane.__main__";

// The exit status for a component's result: null 0, integers as they are,
// true 1, numbers cut toward zero, texts holding an integer numeral parsed,
// anything else 0.
int as_exit_code(const ComponentResult& value);

// The dispatcher owns the table and the cache of loaded entries (a name gains
// its entry the first time it is dispatched and keeps it).
class Dispatcher {
 public:
  explicit Dispatcher(std::vector<Component> table);

  // `argv` without the executable path. Throws runtime::ExitRequest with the
  // usage text for an empty list and the unknown-component text for a name
  // that is not in the table; a leading "-m" is dropped first. "--help" (or
  // "-h") prints the usage and the component names on standard output.
  int main(std::vector<std::string> argv);

  // The usage text followed by one line per component of the table.
  std::string help_text() const;

  bool is_loaded(const std::string& name) const { return entrypoints_.count(name) > 0; }

 private:
  Entry load(const std::string& name) const;

  std::vector<Component> table_;
  std::map<std::string, Entry> entrypoints_;
};

// Runs the dispatcher for a real process: fills the process argument vector,
// turns exit requests and escaping failures into stderr text and a status.
// Started as COMMAND_LINE_NAME, every argument goes to the command line.
int run_process(Dispatcher& dispatcher, int argc, char** argv);

}  // namespace brevane::portable_entry
