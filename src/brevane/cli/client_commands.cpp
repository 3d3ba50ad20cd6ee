// The shared operations of the service-backed commands, and the lookup and
// search commands.
#include "brevane/cli/client_commands.h"

#include "brevane/cli/service_commands.h"
#include "brevane/text/files.h"
#include "brevane/text/join.h"
#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <algorithm>

namespace brevane::cli {
namespace {

using brevane::client::Client;
using brevane::records::SDKResult;

// Prints the record and gives 0 when `passed` holds, else 2.
int finish(const SDKResult& result, bool passed, const ParsedArgs& args, Streams io) {
  print_result(result, args.flag("json_out"), io.out);
  return passed ? 0 : 2;
}

// The usual ending, where the record's own passed() decides the status; cmd_path adds a condition
// and calls finish directly.
int finish_ok(const SDKResult& result, const ParsedArgs& args, Streams io) {
  return finish(result, result.passed(), args, io);
}

// For arguments the parser already requires. The empty text comes back only when the record was
// not built by the parser or the name is not a text argument.
std::string required(const ParsedArgs& args, const std::string& name) { return args.text(name).value_or(""); }

// The fallbacks passed in repeat the defaults of the command table, which normally supplies the
// number.
std::int64_t number(const ParsedArgs& args, const std::string& name, std::int64_t fallback) {
  return args.integer(name).value_or(fallback);
}

}  // namespace

// Builds a new client on each call from the command line's overrides, so a handler that makes one
// call can use it as a temporary.
Client build_client(const ParsedArgs& args) {
  return Client({.settings = overrides_of(args)});
}

void print_result(const SDKResult& result, bool json_out, std::ostream& out) {
  // The readable feedback is preferred, but --json-out or a missing or empty feedback gives the
  // whole raw record instead, so something is printed in each case.
  if (!json_out && result.feedback && !result.feedback->empty()) {
    out << *result.feedback << '\n';
    return;
  }
  out << text::pretty(result.raw) << '\n';
}

std::string read_task(const ParsedArgs& args) {
  // --task wins over --task-file and is returned as typed, while a file's content is stripped at
  // both ends. An empty value of either counts as not given.
  if (const auto task = args.text("task"); task && !task->empty()) return *task;
  const auto file = args.text("task_file");
  if (!file || file->empty()) throw CommandUsageError("--task or --task-file is required");
  const std::string content = text::read_text_file(*file);
  // Bad bytes in the file are a runtime_error, apart from the CommandUsageError for missing
  // options, so a caller can tell the two apart.
  if (!text::is_valid_utf8(content)) throw std::runtime_error("task file " + *file + " is not valid UTF-8");
  return text::strip(content);
}

namespace {

// Steps come either as repeated options or as one JSON list. Only a single value that starts with
// "[" after stripping is decoded; with two or more values each is taken literally, even if it
// looks like JSON.
std::vector<std::string> decoded_steps(const std::vector<std::string>& values) {
  if (values.size() != 1 || !text::strip(values.front()).starts_with("[")) return values;
  const auto decoded = text::parse_json_text(values.front());
  if (!decoded) throw CommandUsageError("--setup JSON value must be valid JSON");
  if (!decoded->is_array()) throw CommandUsageError("--setup JSON value must be a list");
  std::vector<std::string> steps;
  // An item that is not a text becomes its JSON text, so parse_setup can name it in the message
  // when it is no known step.
  for (const auto& item : *decoded) steps.push_back(item.is_string() ? item.get<std::string>() : text::dumps(item));
  return steps;
}

}  // namespace

// Gives nullopt when the option was not used, but an empty list for a given "[]". The order and
// any duplicates are kept.
std::optional<std::vector<std::string>> parse_setup(const std::optional<std::vector<std::string>>& values) {
  if (!values || values->empty()) return std::nullopt;
  std::vector<std::string> steps = decoded_steps(*values);
  const auto& known = brevane::client::SETUP_STEPS;
  for (const auto& step : steps) {
    // The match is exact, and the first unknown step rejects the whole list, so no part of a
    // faulty setup is carried out.
    if (std::find(known.begin(), known.end(), step) == known.end()) {
      throw UnknownOptionValue("unknown setup step '" + step + "'; the setup steps are " +
                              text::join(known, ", "));
    }
  }
  return steps;
}

int cmd_doctor(const ParsedArgs& args, Streams io) { return finish_ok(build_client(args).doctor(), args, io); }

int cmd_context(const ParsedArgs& args, Streams io) {
  // Done before the client is built, so a missing or unreadable task fails first.
  const std::string task = read_task(args);
  auto client = build_client(args);
  // The negative flag turns into a positive option: retrieval is included unless --no-retrieval
  // was given.
  const auto result = client.context(task, {.start = args.text("start").value_or("IApplication"),
                                            .k = number(args, "k", 8),
                                            .retrieval_backend = args.text("retrieval_backend"),
                                            .include_retrieval = !args.flag("no_retrieval")});
  return finish_ok(result, args, io);
}

int cmd_manifest(const ParsedArgs& args, Streams io) { return finish_ok(build_client(args).manifest(), args, io); }

int cmd_version(const ParsedArgs& args, Streams io) { return finish_ok(build_client(args).version_info(), args, io); }

int cmd_symbol(const ParsedArgs& args, Streams io) {
  return finish_ok(build_client(args).symbol(required(args, "name"), args.flag("strict")), args, io);
}

int cmd_members(const ParsedArgs& args, Streams io) {
  // `via` is true unless --no-via came last, because the command table gives it a true fallback.
  // An omitted --kind is passed as nullopt, not as an empty text.
  return finish_ok(build_client(args).members_of(required(args, "owner"), args.text("kind"), args.flag("via")), args,
                   io);
}

int cmd_owners(const ParsedArgs& args, Streams io) {
  return finish_ok(build_client(args).owners_of_member(required(args, "member"), args.flag("exclude_collections")),
                   args, io);
}

int cmd_coclass(const ParsedArgs& args, Streams io) {
  return finish_ok(build_client(args).coclass(required(args, "name")), args, io);
}

int cmd_enum(const ParsedArgs& args, Streams io) {
  // --contains is optional and goes through text(), so an omitted filter stays nullopt; required()
  // would turn it into an empty one.
  return finish_ok(build_client(args).enum_values(required(args, "name"), args.text("contains")), args, io);
}

int cmd_app_const(const ParsedArgs& args, Streams io) {
  return finish_ok(build_client(args).app_const(required(args, "name"), args.text("contains")), args, io);
}

int cmd_gost(const ParsedArgs& args, Streams io) {
  return finish_ok(build_client(args).gost(required(args, "gost_id")), args, io);
}

int cmd_gost_current(const ParsedArgs& args, Streams io) {
  return finish_ok(build_client(args).gost_current(required(args, "gost_id")), args, io);
}

int cmd_gost_search(const ParsedArgs& args, Streams io) {
  // The last argument is the negation of --all: it is true by default and false when obsolete rows
  // are wanted too. The text search and section commands below do the same.
  return finish_ok(build_client(args).gost_search(required(args, "query"), number(args, "k", 8), !args.flag("all")),
                   args, io);
}

int cmd_gost_refs(const ParsedArgs& args, Streams io) {
  return finish_ok(build_client(args).gost_refs(required(args, "gost_id"), number(args, "depth", 1)), args, io);
}

int cmd_gost_text_search(const ParsedArgs& args, Streams io) {
  // Here the standard's id is an option that may be omitted, so it is read with text() and not
  // with required() as in the commands where it is positional.
  return finish_ok(build_client(args).gost_text_search(required(args, "query"), args.text("gost_id"),
                                                       number(args, "k", 8), !args.flag("all")),
                   args, io);
}

int cmd_gost_section(const ParsedArgs& args, Streams io) {
  return finish_ok(build_client(args).gost_section(required(args, "gost_id"), required(args, "heading"),
                                                   number(args, "k", 12), !args.flag("all")),
                   args, io);
}

int cmd_gost_report(const ParsedArgs& args, Streams io) {
  return finish_ok(build_client(args).gost_report(), args, io);
}

// Dispatches on the action word that the parser stored under "admin_action". The words compared
// here must match the actions in the command table.
int cmd_admin(const ParsedArgs& args, Streams io) {
  auto client = build_client(args);
  const std::string action = args.text("admin_action").value_or("");
  // Used by state and shutdown, the two actions that define --target; the others ignore it.
  const std::string target = args.text("target").value_or("hosted");
  if (action == "state") return finish_ok(client.admin_state(target), args, io);
  if (action == "reload-graph") return finish_ok(client.reload_graph(), args, io);
  if (action == "clear-gencache") return finish_ok(client.clear_gencache(), args, io);
  if (action == "shutdown") return finish_ok(client.shutdown_service(target), args, io);
  // The parser accepts only the four actions above, so this is reached only by an action added to
  // the table without a branch here, or by a record built by hand.
  throw CommandUsageError("unknown admin action");
}

int cmd_path(const ParsedArgs& args, Streams io) {
  const auto result = build_client(args).path(required(args, "to"), args.text("from_type").value_or("IApplication"),
                                              number(args, "max_depth", 5));
  // A request can pass and still find no route between the two types. That also gives status 2, so
  // a script can test for a path by the exit status alone.
  return finish(result, result.passed() && result.found == true, args, io);
}

int cmd_search(const ParsedArgs& args, Streams io) {
  // The backend and model come from the common options and stay nullopt when omitted, while the
  // count and the policy for invalid hits have fixed fallbacks.
  const auto result = build_client(args).search(required(args, "query"),
                                                {.k = number(args, "k", 8),
                                                 .backend = args.text("retrieval_backend"),
                                                 .model = args.text("embedding_model"),
                                                 .verify = args.flag("verify"),
                                                 .invalid_policy = args.text("invalid_policy").value_or("demote")});
  return finish_ok(result, args, io);
}

}  // namespace brevane::cli
