#include "scripts/build_csharp_stubs/stub_tool.h"

#include "brevane/process/process_manager.h"
#include "brevane/runtime/environment.h"
#include "brevane/text/unicode.h"
#include "scripts/build_csharp_stubs/stub_source.h"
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
constexpr const char* USAGE = "usage: build_csharp_stubs [-h] [--kb KB] [--out OUT] [--compile] [--csc CSC]\n";
constexpr const char* HELP =
    "\n"
    "Generate the C# stub source of the ZURAZA API and optionally compile it.\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --kb KB     knowledge-base folder (default: ZURAZA_KB, else the configured KB_DIR)\n"
    "  --out OUT   default: <kb>/stubs\n"
    "  --compile   also compile ZurazaApiStubs.dll\n"
    "  --csc CSC   path to csc/mcs\n";

struct Options {
  std::string kb;
  std::string out;
  bool compile = false;
  std::optional<std::string> csc;
  bool help = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The option that `word` names: itself, or the one option it is an
// unambiguous prefix of.
std::string resolve_option(const std::string& word) {
  static const std::vector<std::string> options = {"--help", "--kb", "--out", "--compile", "--csc"};
  std::vector<std::string> matches;
  for (const std::string& option : options) {
    if (option == word) return option;
    if (word.size() > 2 && option.compare(0, word.size(), word) == 0) matches.push_back(option);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    std::string list;
    for (const std::string& match : matches) list += (list.empty() ? "" : ", ") + match;
    throw UsageError("ambiguous option: " + word + " could match " + list);
  }
  throw UsageError("unrecognized arguments: " + word);
}

Options parse(const std::vector<std::string>& args, std::string default_kb) {
  Options options;
  options.kb = std::move(default_kb);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0 || arg == "--") throw UsageError("unrecognized arguments: " + arg);
    const auto equals = arg.find('=');
    const std::string option = resolve_option(arg.substr(0, equals));
    std::optional<std::string> value;
    if (equals != std::string::npos) value = arg.substr(equals + 1);
    if (option == "--help" || option == "--compile") {
      if (value) throw UsageError("argument " + option + ": ignored explicit argument '" + *value + "'");
      (option == "--help" ? options.help : options.compile) = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size() || (args[i + 1].rfind("-", 0) == 0 && args[i + 1].size() > 1)) {
        throw UsageError("argument " + option + ": expected one argument");
      }
      value = args[++i];
    }
    if (option == "--kb") options.kb = *value;
    if (option == "--out") options.out = *value;
    if (option == "--csc") options.csc = *value;
  }
  return options;
}

}  // namespace

std::optional<fs::path> find_csc(const std::optional<std::string>& explicit_path) {
  if (explicit_path && !explicit_path->empty()) return fs::path(*explicit_path);
  if (auto found = serve::compiler_check::find_on_path({"csc", "mcs"}, brevane::runtime::process_env("PATH").value_or(""))) {
    return found;
  }
  for (std::string_view candidate : serve::compiler_check::_CSC_CANDIDATES) {
    std::error_code error;
    if (fs::exists(fs::path(candidate), error)) return fs::path(candidate);
  }
  return std::nullopt;
}

std::string namespace_anchor_source() {
  std::string text = "// Anchors the stub namespaces in the assembly; not part of the API.\n";
  for (std::string_view ns : NAMESPACES) {
    text += "namespace " + std::string(ns) + " { internal interface __ZurazaStubNamespace {} }\n";
  }
  return text;
}

void compile_stub(const fs::path& compiler, const fs::path& source, const fs::path& assembly) {
  serve::compiler_check::ScratchDir scratch("brevane-stubs-");
  const fs::path anchors = scratch.path() / "ZurazaApiStubs.Namespaces.cs";
  serve::compiler_check::write_text_file(anchors, namespace_anchor_source());
  const std::vector<std::string> cmd = {compiler.string(), "/nologo", "/target:library", "/out:" + assembly.string(),
                                        source.string(), anchors.string()};
  pm::RunOptions options;
  options.capture_output = true;
  options.timeout = STUB_COMPILE_TIMEOUT;
  pm::CompletedProcess done;
  try {
    done = pm::run_hidden(cmd, options);
  } catch (const pm::TimeoutExpired&) {
    throw StubToolError("C# compile timed out after " + std::to_string(STUB_COMPILE_TIMEOUT.count()) + " seconds");
  } catch (const std::system_error& error) {
    throw StubToolError("cannot run the C# compiler " + compiler.string() + ": " + error.what());
  }
  if (done.returncode != 0) throw StubToolError(brevane::text::strip(done.stdout_text + "\n" + done.stderr_text));
}

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto env_kb = brevane::runtime::process_env("ZURAZA_KB");
  const std::string default_kb =
      env_kb ? *env_kb
             : serve::config::Settings::from_environment(brevane::runtime::process_env, serve::config::default_root())
                   .KB_DIR.string();
  Options options;
  try {
    options = parse(args, default_kb);
  } catch (const UsageError& error) {
    err << USAGE << PROG << ": error: " << error.what() << "\n";
    return 2;
  }
  if (options.help) {
    out << USAGE << HELP;
    return 0;
  }

  try {
    // The service settings follow the chosen knowledge base, and the
    // compiler child inherits the changed environment.
    ::setenv("ZURAZA_KB", options.kb.c_str(), 1);
    serve::config::override_settings(
        serve::config::Settings::from_environment(brevane::runtime::process_env, serve::config::default_root()));
    const auto ix = serve::verify::Index::load();

    const fs::path out_dir = options.out.empty() ? fs::path(options.kb) / "stubs" : fs::path(options.out);
    fs::create_directories(out_dir);
    const std::string text = generate_source(ix);
    const fs::path source = out_dir / STUB_SOURCE;
    serve::compiler_check::write_text_file(source, text);
    out << "wrote " << source.string() << "\n" << std::flush;

    if (!options.compile) return 0;
    const auto compiler = find_csc(options.csc);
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

}  // namespace scripts::build_csharp_stubs
