// The sub-commands that manage the configuration and the local services
// without a service call: configure, config, status, logs, up, down,
// restart and promote-runs. Each takes the parsed record and returns the exit status.
//
//   return cmd_down(parsed, {std::cout, std::cerr});  // 0 when every service stopped
#pragma once

#include "brevane/cli/arguments.h"
#include "brevane/cli/local_commands.h"
#include "brevane/config/config.h"
#include "brevane/config/resolve.h"

#include <ostream>

namespace brevane::cli {

// The settings a command's common options give (and its --app-dir where it
// has one), to lay over the environment, discovery, file and store.
brevane::config::ResolveOverrides overrides_of(const ParsedArgs& args);

// The resolved client configuration for those options.
brevane::config::Config resolved_config(const ParsedArgs& args);

int cmd_configure(const ParsedArgs& args, Streams io);
int cmd_config(const ParsedArgs& args, Streams io);
int cmd_status(const ParsedArgs& args, Streams io);
int cmd_logs(const ParsedArgs& args, Streams io);
int cmd_up(const ParsedArgs& args, Streams io);
int cmd_down(const ParsedArgs& args, Streams io);
int cmd_restart(const ParsedArgs& args, Streams io);
int cmd_promote_runs(const ParsedArgs& args, Streams io);

// The last `line_count` lines of the file, "(empty)" or
// "(unavailable: <reason>)".
std::string tail_text(const std::filesystem::path& path, std::int64_t line_count);

}  // namespace brevane::cli
