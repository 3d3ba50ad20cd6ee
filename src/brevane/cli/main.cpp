/*
 * Dispatches one command line: the parser either ends the run with its own status or yields a
 * record, whose command name selects a function from a table. Handlers return their status
 * directly or throw, and the catch clauses turn the exception type into a status and a message on
 * the error stream. The table is built on the first lookup and shared by later ones.
 */
#include "brevane/cli/main.h"

#include "brevane/cli/arguments.h"
#include "brevane/cli/client_commands.h"
#include "brevane/cli/local_commands.h"
#include "brevane/cli/service_commands.h"
#include "brevane/config/config.h"
#include "brevane/config/secrets.h"

#include <functional>
#include <map>

namespace brevane::cli {
namespace {

using Handler = std::function<int(const ParsedArgs&, Streams)>;

// A command needs an entry here as well as acceptance by the parser; a name that parses but has no
// entry ends with status 1 and the "not available" line.
const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"configure", cmd_configure}, {"config", cmd_config}, {"analytics", cmd_analytics},
      {"sdk", cmd_sdk},             {"status", cmd_status}, {"logs", cmd_logs},
      {"up", cmd_up},               {"down", cmd_down},     {"restart", cmd_restart},
      {"promote-runs", cmd_promote_runs},
      {"tray", cmd_tray},
      // Service-backed commands, through the client library.
      {"doctor", cmd_doctor}, {"context", cmd_context}, {"manifest", cmd_manifest}, {"version", cmd_version},
      {"symbol", cmd_symbol}, {"members", cmd_members}, {"owners", cmd_owners}, {"coclass", cmd_coclass},
      {"enum", cmd_enum}, {"app-const", cmd_app_const}, {"gost", cmd_gost}, {"gost-current", cmd_gost_current},
      {"gost-search", cmd_gost_search}, {"gost-refs", cmd_gost_refs}, {"gost-text-search", cmd_gost_text_search},
      {"gost-section", cmd_gost_section}, {"gost-report", cmd_gost_report}, {"admin", cmd_admin},
      {"path", cmd_path}, {"search", cmd_search}, {"verify", cmd_verify}, {"run", cmd_run},
      {"setup", cmd_setup}, {"introspect", cmd_introspect}, {"reset", cmd_reset}, {"classify", cmd_classify},
      {"check", cmd_check},
  };
  return table;
}

// Whether a command may read stored tokens (through the resolution of its
// configuration); configure names a damaged store itself when it writes one.
bool reads_stored_tokens(const std::string& command) {
  // This is an exclusion list: a new command counts as reading tokens unless it is named here.
  return command != "configure" && command != "config" && command != "sdk" && command != "analytics";
}

}  // namespace

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  const ParseResult parsed = parse_command_line(argv, out, err);
  if (parsed.exit_status) return *parsed.exit_status;
  // Relies on the parser supplying a record whenever it sets no exit status.
  const ParsedArgs& args = *parsed.args;
  const auto handler = handlers().find(args.command);
  if (handler == handlers().end()) {
    err << "brevane " << args.command << ": not available in this build" << std::endl;
    return 1;
  }
  // The clause for std::exception has to stay last. Both usage error types derive from it through
  // std::runtime_error, and an earlier general clause would give an unknown setup step status 1
  // and a command prefix in place of status 2 and its bare text.
  try {
    if (reads_stored_tokens(args.command)) {
      brevane::config::report_damaged_store(brevane::config::default_config_path(), "brevane", err);
    }
    return handler->second(args, {out, err});
  } catch (const UnknownOptionValue& e) {
    // Flushed first so that output the handler has already written comes before the message when
    // both streams share a terminal.
    out.flush();
    err << e.what() << std::endl;
    return 2;
  } catch (const CommandUsageError& e) {
    out.flush();
    err << e.what() << std::endl;
    return 1;
  } catch (const brevane::client::BrevaneError& e) {
    out.flush();
    err << e.what() << std::endl;
    return 2;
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
