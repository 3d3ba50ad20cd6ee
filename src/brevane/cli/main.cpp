#include "brevane/cli/main.h"

#include "brevane/cli/arguments.h"
#include "brevane/cli/local_commands.h"
#include "brevane/cli/service_commands.h"
#include "brevane/config/secrets.h"

#include <functional>
#include <map>

namespace brevane::cli {
namespace {

using Handler = std::function<int(const ParsedArgs&, Streams)>;

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"configure", cmd_configure}, {"config", cmd_config}, {"analytics", cmd_analytics},
      {"sdk", cmd_sdk},             {"status", cmd_status}, {"logs", cmd_logs},
      {"up", cmd_up},               {"down", cmd_down},     {"restart", cmd_restart},
      {"promote-runs", cmd_promote_runs},
  };
  return table;
}

}  // namespace

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  const ParseResult parsed = parse_command_line(argv, out, err);
  if (parsed.exit_status) return *parsed.exit_status;
  const ParsedArgs& args = *parsed.args;
  const auto handler = handlers().find(args.command);
  if (handler == handlers().end()) {
    err << "brevane " << args.command << ": not available in this build" << std::endl;
    return 1;
  }
  try {
    return handler->second(args, {out, err});
  } catch (const brevane::config::SecretStoreError& e) {
    out.flush();
    err << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    out.flush();
    err << "brevane " << args.command << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace brevane::cli
