// The sub-commands that make no service call: each takes the parsed record
// and returns the exit status, writing to `out` and `err`.
//
//   return cmd_sdk(parsed, {std::cout, std::cerr});   // 0, the SDK guide on out
#pragma once

#include "brevane/cli/arguments.h"

#include <ostream>

namespace brevane::cli {

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

int cmd_analytics(const ParsedArgs& args, Streams io);
int cmd_sdk(const ParsedArgs& args, Streams io);
// The tray's entry with "--dashboard" and then "--probe" as given.
int cmd_tray(const ParsedArgs& args, Streams io);

}  // namespace brevane::cli
