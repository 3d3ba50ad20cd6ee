/*
 * Generates the C# stub source for a knowledge base and, on request, has an external compiler turn
 * it into an assembly. main_with hands the parsed arguments to run, which picks the folder,
 * publishes it through the environment and the service settings, loads the index and writes the
 * source before it looks for a compiler. Exceptions thrown inside run's try block end as a report
 * on err and status 1.
 */
#include "scripts/build_csharp_stubs/stub_tool.h"

#include "brevane/process/process_manager.h"
#include "brevane/runtime/environment.h"
#include "brevane/text/unicode.h"
#include "scripts/build_csharp_stubs/stub_source.h"
#include "scripts/tool_support/arg_parser.h"
#include "serve/compiler/scratch_dir.h"
#include "serve/compiler/toolchain.h"
#include "serve/foundation/config.h"
#include "serve/index/index.h"

#include <cstdlib>
#include <fstream>
#include <ostream>

namespace scripts::build_csharp_stubs {

namespace {

namespace pm = brevane::process_manager;

constexpr const char* PROG = "build_csharp_stubs";

// The defaults named in these help texts are not set on the parser; run works them out, so the
// texts and run have to change together.
tool_support::ArgParser make_parser() {
  tool_support::ArgParser parser(PROG, "Generate the C# stub source of the ZURAZA API and optionally compile it.");
  parser.add_value("--kb", "KB", "knowledge-base folder (default: ZURAZA_KB, else the configured KB_DIR)");
  parser.add_value("--out", "OUT", "default: <kb>/stubs");
  parser.add_flag("--compile", "also compile ZurazaApiStubs.dll");
  parser.add_value("--csc", "CSC", "path to csc/mcs");
  return parser;
}

}  // namespace

// An explicit path is returned without a check that it exists, so a wrong one shows up only when
// compile_stub tries to start it. An empty string counts as not given and falls through to the
// search.
std::optional<fs::path> find_csc(const std::optional<std::string>& explicit_path) {
  if (explicit_path && !explicit_path->empty()) return fs::path(*explicit_path);
  if (auto found = serve::compiler_check::find_on_path({"csc", "mcs"}, brevane::runtime::process_env("PATH").value_or(""))) {
    return found;
  }
  for (std::string_view candidate : serve::compiler_check::_CSC_CANDIDATES) {
    // The error_code overload does not throw when a candidate cannot be examined; it returns false
    // and the loop moves on.
    std::error_code error;
    if (fs::exists(fs::path(candidate), error)) return fs::path(candidate);
  }
  return std::nullopt;
}

std::string namespace_anchor_source() {
  std::string text = "// Anchors the stub namespaces in the assembly; not part of the API.\n";
  // The same interface name is used on each line. C# accepts that as long as NAMESPACES holds no
  // duplicate; two equal entries would define one type twice and fail the compile.
  for (std::string_view ns : NAMESPACES) {
    text += "namespace " + std::string(ns) + " { internal interface __ZurazaStubNamespace {} }\n";
  }
  return text;
}

void compile_stub(const fs::path& compiler, const fs::path& source, const fs::path& assembly) {
  // The anchors go to a scratch folder, so the output folder does not receive them. Keep scratch
  // in scope until the compiler has ended, since cmd names a file inside it.
  serve::compiler_check::ScratchDir scratch("brevane-stubs-");
  const fs::path anchors = scratch.path() / "ZurazaApiStubs.Namespaces.cs";
  serve::compiler_check::write_text_file(anchors, namespace_anchor_source());
  // Without /nologo the compiler's banner would lead the text that a failed compile reports.
  const std::vector<std::string> cmd = {compiler.string(), "/nologo", "/target:library", "/out:" + assembly.string(),
                                        source.string(), anchors.string()};
  pm::RunOptions options;
  options.capture_output = true;
  options.timeout = STUB_COMPILE_TIMEOUT;
  pm::CompletedProcess done;
  // A time-out and a failure to start are rethrown as StubToolError, so run prints them like
  // compile errors, without the program-name prefix it gives other exceptions. With the limit of
  // 180 seconds the first one reads "C# compile timed out after 180 seconds".
  try {
    done = pm::run_hidden(cmd, options);
  } catch (const pm::TimeoutExpired&) {
    throw StubToolError("C# compile timed out after " + std::to_string(STUB_COMPILE_TIMEOUT.count()) + " seconds");
  } catch (const std::system_error& error) {
    throw StubToolError("cannot run the C# compiler " + compiler.string() + ": " + error.what());
  }
  // Diagnostics can arrive on either stream, so both are joined; strip removes the newline left
  // over when one of them is empty.
  if (done.returncode != 0) throw StubToolError(brevane::text::strip(done.stdout_text + "\n" + done.stderr_text));
}

namespace {

int run(const tool_support::ParsedArgs& parsed, std::ostream& out, std::ostream& err) {
  const auto env_kb = brevane::runtime::process_env("ZURAZA_KB");
  const std::string kb = parsed.value("--kb").value_or(
      env_kb ? *env_kb
             : serve::config::Settings::from_environment(brevane::runtime::process_env, serve::config::default_root())
                   .KB_DIR.string());
  const std::string out_option = parsed.value("--out").value_or("");
  const std::optional<std::string> csc = parsed.value("--csc");
  try {
    // The service settings follow the chosen knowledge base, and the
    // compiler child inherits the changed environment.
    ::setenv("ZURAZA_KB", kb.c_str(), 1);
    // Has to follow setenv, because from_environment reads the variable back through process_env,
    // and has to precede Index::load, which takes no folder argument.
    serve::config::override_settings(
        serve::config::Settings::from_environment(brevane::runtime::process_env, serve::config::default_root()));
    const auto ix = serve::verify::Index::load();

    const fs::path out_dir = out_option.empty() ? fs::path(kb) / "stubs" : fs::path(out_option);
    fs::create_directories(out_dir);
    const std::string text = generate_source(ix);
    const fs::path source = out_dir / STUB_SOURCE;
    serve::compiler_check::write_text_file(source, text);
    // Flushed so that the line is visible before a compile that may take minutes.
    out << "wrote " << source.string() << "\n" << std::flush;

    if (!parsed.flag("--compile")) return 0;
    const auto compiler = find_csc(csc);
    if (!compiler) {
      out << "no csc/mcs found; source generated, compile it in your deployment image\n";
      return 0;
    }
    const fs::path assembly = out_dir / STUB_ASSEMBLY;
    compile_stub(*compiler, source, assembly);
    out << "wrote " << assembly.string() << "\n";
    return 0;
  } catch (const StubToolError& error) {
    // The compiler's own report, as it printed it.
    err << error.what() << "\n";
    return 1;
  } catch (const std::exception& error) {
    err << PROG << ": " << error.what() << "\n";
    return 1;
  }
}

}  // namespace

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return tool_support::run_parsed(make_parser(), args, out, err, [&](const tool_support::ParsedArgs& parsed) {
    return run(parsed, out, err);
  });
}

}  // namespace scripts::build_csharp_stubs
