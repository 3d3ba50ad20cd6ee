// The verification and live-run commands: verify, run, setup, introspect,
// reset, classify and check.
#include "brevane/cli/client_commands.h"

#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <iostream>
#include <iterator>

namespace brevane::cli {
namespace {

using brevane::records::SDKResult;

// The exit status depends on `passed` alone, not on the form printed: 0 when it holds, else 2.
int finish(const SDKResult& result, bool passed, const ParsedArgs& args, Streams io) {
  print_result(result, args.flag("json_out"), io.out);
  return passed ? 0 : 2;
}

// The script from standard input, undecodable bytes replaced.
std::string read_standard_input() {
  // Reads to the end of the input, so at a terminal the command waits until the input is closed.
  std::string bytes{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  return text::sanitize_utf8(bytes);
}

// An empty --file counts as none. For verify and run, nullopt means that the script comes from
// standard input.
std::optional<std::string> script_file(const ParsedArgs& args) {
  const auto file = args.text("file");
  if (!file || file->empty()) return std::nullopt;
  return file;
}

// Unlike standard input, a file with undecodable bytes is refused rather than repaired. `what`
// only names the file's role in the message.
std::string read_utf8_file(const std::string& path, const std::string& what) {
  const std::string content = text::read_text_file(path);
  if (!text::is_valid_utf8(content)) throw std::runtime_error(what + " " + path + " is not valid UTF-8");
  return content;
}

// The client takes a plain list, so "no setup given" and an empty JSON list become the same here.
std::vector<std::string> steps_or_default(const std::optional<std::vector<std::string>>& steps) {
  return steps.value_or(std::vector<std::string>{});
}

}  // namespace

int cmd_verify(const ParsedArgs& args, Streams io) {
  auto client = build_client(args);
  const brevane::client::VerifyOptions options{.include_csharp = args.flag("include_csharp")};
  const auto file = script_file(args);
  const auto result = file ? client.verify_file(*file, options) : client.verify(read_standard_input(), options);
  // The record's own rule: an answer without "ok" has not passed.
  return finish(result, result.passed(), args, io);
}

int cmd_run(const ParsedArgs& args, Streams io) {
  auto client = build_client(args);
  // parse_setup throws on an unknown step, so a bad name ends the command before the script is
  // read or run.
  const brevane::client::RunOptions options{.setup = steps_or_default(parse_setup(args.list("setup"))),
                                            .timeout_s = args.integer("timeout_s").value_or(20),
                                            .risk = args.text("risk").value_or("read"),
                                            .return_mode = args.text("return_mode").value_or("repr")};
  const auto file = script_file(args);
  // Only run_file takes the --auto-repair value; a script from standard input is run without it.
  const auto result = file ? client.run_file(*file, options, args.flag("auto_repair"))
                           : client.run(read_standard_input(), options);
  return finish(result, result.passed(), args, io);
}

int cmd_setup(const ParsedArgs& args, Streams io) {
  auto client = build_client(args);
  const auto result = client.setup(steps_or_default(parse_setup(args.list("step"))));
  return finish(result, result.passed(), args, io);
}

int cmd_introspect(const ParsedArgs& args, Streams io) {
  const auto interface_name = args.text("interface");
  const auto expression = args.text("expression");
  // The parser marks neither option as required because either will do, so the rule is kept here,
  // before a client is built. Both may be given, and both are then passed on.
  if ((!interface_name || interface_name->empty()) && (!expression || expression->empty())) {
    throw CommandUsageError("introspect requires --interface or --expression");
  }
  auto client = build_client(args);
  const auto result = client.introspect(interface_name, expression, steps_or_default(parse_setup(args.list("setup"))));
  return finish(result, result.passed(), args, io);
}

int cmd_reset(const ParsedArgs& args, Streams io) {
  // The argument is the flag's negation: true unless --keep-documents was given.
  const auto result = build_client(args).reset(!args.flag("keep_documents"));
  return finish(result, result.passed(), args, io);
}

int cmd_classify(const ParsedArgs& args, Streams io) {
  const std::string path = args.text("file").value_or("");
  brevane::client::Json runner_result;
  // An unreadable file, bad UTF-8 and bad JSON all leave this block as one CommandUsageError with
  // the cause appended. The runtime_error for bad JSON is thrown only to reach the handler below.
  try {
    const auto decoded = text::parse_json_text(read_utf8_file(path, "runner result file"));
    if (!decoded) throw std::runtime_error(path + " is not valid JSON");
    runner_result = *decoded;
  } catch (const std::exception& e) {
    throw CommandUsageError(std::string("invalid runner result file: ") + e.what());
  }
  // Stays nullopt without --code-file, which keeps "no code" apart from an empty file. This read
  // is outside the try block, so its errors are not turned into usage errors.
  std::optional<std::string> code;
  if (const auto code_file = args.text("code_file"); code_file && !code_file->empty()) {
    code = read_utf8_file(*code_file, "code file");
  }
  auto client = build_client(args);
  const auto result =
      client.classify(runner_result, {.task = args.text("task"), .code = code, .context = args.text("context")});
  return finish(result, result.passed(), args, io);
}

int cmd_check(const ParsedArgs& args, Streams io) {
  // The task is read first, so a missing --task and --task-file is reported before a client is
  // built.
  const std::string task = read_task(args);
  auto client = build_client(args);
  const auto setup = steps_or_default(parse_setup(args.list("setup")));
  // The parser requires --file, so the empty fallback serves only a ParsedArgs made in another
  // way.
  const auto result = client.check_file(task, args.text("file").value_or(""),
                                        {.setup = setup,
                                         .live = args.flag("live"),
                                         .retrieval_backend = args.text("retrieval_backend")});
  return finish(result, result.passed(), args, io);
}

}  // namespace brevane::cli
