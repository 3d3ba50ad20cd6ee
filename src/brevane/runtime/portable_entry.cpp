/*
 * Turns the first argument into a component's main and that main's result into an exit status.
 * run_process records the process argument vector, strips the program path and calls
 * Dispatcher::main, which takes the component name off the list, finds or loads its entry and
 * passes the rest on. The entries hide the three calling styles behind one signature. Exit
 * requests travel as exceptions and become a status in run_process.
 */
#include "brevane/runtime/portable_entry.h"

#include "brevane/runtime/exit_request.h"
#include "brevane/runtime/process_argv.h"
#include "brevane/text/number.h"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>

namespace brevane::portable_entry {

int as_exit_code(const ComponentResult& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return 0;
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return static_cast<int>(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      // NaN and the infinities have no integer value to cut to, so they count as 0.
      if (!std::isfinite(d)) return 0;
      return static_cast<int>(std::trunc(d));
    }
    case nlohmann::json::value_t::string:
      return static_cast<int>(text::parse_int(value.get_ref<const std::string&>()).value_or(0));
    default: return 0;
  }
}

Dispatcher::Dispatcher(std::vector<Component> table) : table_(std::move(table)) {}

Entry Dispatcher::load(const std::string& name) const {
  for (const auto& component : table_) {
    if (component.name != name) continue;
    // Runs only after a name match, so dispatching one component does not load the others.
    auto loaded = component.load();
    switch (component.invocation) {
      case Invocation::with_arguments:
        // std::get throws std::bad_variant_access when the loader hands out the other kind of main
        // than the invocation calls for.
        return std::get<ListMain>(std::move(loaded));
      case Invocation::ignore_arguments: {
        PlainMain main = std::get<PlainMain>(std::move(loaded));
        return [main](const std::vector<std::string>&) { return ComponentResult(as_exit_code(main())); };
      }
      case Invocation::replaced_argv: {
        PlainMain main = std::get<PlainMain>(std::move(loaded));
        return [main, name](const std::vector<std::string>& args) {
          std::vector<std::string> replaced{name};
          replaced.insert(replaced.end(), args.begin(), args.end());
          // Stays in place until main() has returned or thrown, so the component sees its own
          // vector for the whole run.
          runtime::ScopedProcessArgv scoped(std::move(replaced));
          return main();
        };
      }
    }
  }
  throw runtime::ExitRequest(1, UNKNOWN_PREFIX + name);
}

int Dispatcher::main(std::vector<std::string> argv) {
  // A lone "-m" is kept and looked up as a component name.
  if (argv.size() >= 2 && argv[0] == "-m") argv.erase(argv.begin());
  if (argv.empty()) throw runtime::ExitRequest(1, USAGE);
  const std::string name = argv.front();
  if (name == "--help" || name == "-h") {
    std::cout << help_text() << std::flush;
    return 0;
  }
  argv.erase(argv.begin());
  auto it = entrypoints_.find(name);
  // load runs before emplace, so a name that is unknown or fails to load leaves no cache entry.
  if (it == entrypoints_.end()) it = entrypoints_.emplace(name, load(name)).first;
  return as_exit_code(it->second(argv));
}

std::string Dispatcher::help_text() const {
  std::string text = std::string(USAGE) + "\n\ncomponents:\n";
  for (const auto& component : table_) text += "  " + component.name + "\n";
  return text;
}

int run_process(Dispatcher& dispatcher, int argc, char** argv) {
  std::vector<std::string> full(argv, argv + argc);
  runtime::set_process_argv(full);
  // With argc 0 the vector is empty, and begin() + 1 would point past its end.
  std::vector<std::string> args(full.begin() + (argc > 0 ? 1 : 0), full.end());
  // Only the last path part is compared, so the link works from any folder.
  if (argc > 0 && std::filesystem::path(full[0]).filename() == COMMAND_LINE_NAME) {
    args.insert(args.begin(), COMMAND_LINE_COMPONENT);
  }
  try {
    return dispatcher.main(std::move(args));
  } catch (const runtime::ExitRequest& request) {
    if (!request.message().empty()) std::cerr << request.message() << std::endl;
    return request.status();
  } catch (const std::exception& error) {
    std::cerr << "brevane-runtime: " << error.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "brevane-runtime: unknown failure" << std::endl;
    return 1;
  }
}

}  // namespace brevane::portable_entry
