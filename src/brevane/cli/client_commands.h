// The service-backed sub-commands: each builds one client from the common
// connection options, makes one client call, prints the record (its
// feedback, or its raw answer as JSON with --json-out or without feedback)
// and exits 0 when the command's success test holds, else 2.
//
//   brevane members IPart7 --no-via      -> feedback on standard output, 0 or 2
//   brevane run --file s.py --setup ensure_3d_doc --json-out
//
// Client errors (BrevaneError) pass to main, which prints their text alone
// and exits 2. A command's own usage errors print one line and give 1.
#pragma once

#include "brevane/cli/arguments.h"
#include "brevane/cli/local_commands.h"
#include "brevane/client/client.h"

#include <optional>
#include <string>
#include <vector>

namespace brevane::cli {

// A client from the eight connection options (none where not given).
brevane::client::Client build_client(const ParsedArgs& args);
void print_result(const brevane::records::SDKResult& result, bool json_out, std::ostream& out);
// --task when non-empty, else the trimmed --task-file; throws CommandUsageError.
std::string read_task(const ParsedArgs& args);
// Repeatable --setup/--step values; a single value starting with "[" is a
// JSON list. Throws CommandUsageError for a bad list, UnknownOptionValue for
// a step the runner does not have.
std::optional<std::vector<std::string>> parse_setup(const std::optional<std::vector<std::string>>& values);

// A command's own usage error: its message alone on standard error, exit 1.
class CommandUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An option value that the parser lets through and that names nothing the
// command knows (an unknown setup step): a usage error like the parser's,
// its message alone on standard error, exit 2.
class UnknownOptionValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int cmd_doctor(const ParsedArgs& args, Streams io);
int cmd_context(const ParsedArgs& args, Streams io);
int cmd_manifest(const ParsedArgs& args, Streams io);
int cmd_version(const ParsedArgs& args, Streams io);
int cmd_symbol(const ParsedArgs& args, Streams io);
int cmd_members(const ParsedArgs& args, Streams io);
int cmd_owners(const ParsedArgs& args, Streams io);
int cmd_coclass(const ParsedArgs& args, Streams io);
int cmd_enum(const ParsedArgs& args, Streams io);
int cmd_app_const(const ParsedArgs& args, Streams io);
int cmd_gost(const ParsedArgs& args, Streams io);
int cmd_gost_current(const ParsedArgs& args, Streams io);
int cmd_gost_search(const ParsedArgs& args, Streams io);
int cmd_gost_refs(const ParsedArgs& args, Streams io);
int cmd_gost_text_search(const ParsedArgs& args, Streams io);
int cmd_gost_section(const ParsedArgs& args, Streams io);
int cmd_gost_report(const ParsedArgs& args, Streams io);
int cmd_admin(const ParsedArgs& args, Streams io);
int cmd_path(const ParsedArgs& args, Streams io);
int cmd_search(const ParsedArgs& args, Streams io);

int cmd_verify(const ParsedArgs& args, Streams io);
int cmd_run(const ParsedArgs& args, Streams io);
int cmd_setup(const ParsedArgs& args, Streams io);
int cmd_introspect(const ParsedArgs& args, Streams io);
int cmd_reset(const ParsedArgs& args, Streams io);
int cmd_classify(const ParsedArgs& args, Streams io);
int cmd_check(const ParsedArgs& args, Streams io);

}  // namespace brevane::cli
