// The sub-commands that make no service call: each takes the parsed record
// and returns the exit status, writing to `out` and `err`.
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

}  // namespace brevane::cli
