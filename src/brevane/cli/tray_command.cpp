/*
 * Rebuilds an argument list from the two tray flags and returns the exit status of the tray's
 * main.
 */
#include "brevane/cli/local_commands.h"
#include "brevane/tray/entry.h"

namespace brevane::cli {

int cmd_tray(const ParsedArgs& args, Streams io) {
  std::vector<std::string> argv;
  if (args.flag("dashboard")) argv.emplace_back("--dashboard");
  if (args.flag("probe")) argv.emplace_back("--probe");
  return brevane::tray::main(argv, io.out, io.err);
}

}  // namespace brevane::cli
