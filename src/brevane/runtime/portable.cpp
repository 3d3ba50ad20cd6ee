/*
 * Locates the application directory and builds the command that runs a listed module through the
 * compiled runtime. app_dir_from_env_or_exe() tries an environment variable, then the surroundings
 * of the running executable, and accepts a directory only if it holds a source tree or the
 * runtime. Given such a directory, command_for_module() turns "-m module args" into a call of that
 * runtime. The existence checks use error codes, so a path that cannot be examined counts as not
 * found instead of throwing.
 */
#include "brevane/runtime/portable.h"

#include <cstdlib>
#include <system_error>

namespace brevane::portable {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}


bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

const std::set<std::string>& PORTABLE_MODULES() {
  static const std::set<std::string> modules{
      "brevane.__main__",   "brevane.mcp_server",        "serve.run_server",      "runner_service.app",
      "runner_service.worker_child", "serve.llama_server", "scripts.bootstrap_llamacpp", "scripts.prefetch_model"};
  return modules;
}

const std::map<std::string, std::string>& EXE_BY_MODULE() {
  static const std::map<std::string, std::string> by_module = [] {
    std::map<std::string, std::string> out;
    for (const auto& module : PORTABLE_MODULES()) out[module] = RUNTIME_EXE.string();
    return out;
  }();
  return by_module;
}

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return resolved_path(fs::current_path());
  return exe.parent_path();
}

fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  if (ec) return path;
  // weakly_canonical also takes paths whose last parts do not exist; if it fails, the absolute
  // path is used.
  auto canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : canonical;
}

bool has_source_tree(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path / SOURCE_API_MODULE, ec) && fs::is_directory(path / SOURCE_CLIENT_PACKAGE, ec);
}

fs::path expand_user(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return text;
  if (text.size() == 1) return home;
  // substr(2) drops the slash along with "~", because a leading slash would make the right side
  // absolute and discard home. "~name" falls through unchanged.
  if (text[1] == '/') return fs::path(home) / text.substr(2);
  return text;
}

bool has_compiled_runtime(const fs::path& path) { return path_exists(path / RUNTIME_EXE); }

bool is_app_dir(const fs::path& path) { return has_source_tree(path) || has_compiled_runtime(path); }

std::optional<fs::path> module_exe(const fs::path& app_dir, const std::string& module) {
  if (!PORTABLE_MODULES().count(module)) return std::nullopt;
  auto exe = app_dir / RUNTIME_EXE;
  if (!path_exists(exe)) return std::nullopt;
  return exe;
}

std::optional<fs::path> app_dir_from_env_or_exe() {
  auto value = env_value("ZURAZA_APP_DIR");
  // BREVANE_HOME is read only when the first variable is unset or empty, not when its directory is
  // rejected below.
  if (!value) value = env_value("BREVANE_HOME");
  if (value) {
    auto candidate = resolved_path(expand_user(*value));
    if (is_app_dir(candidate)) return candidate;
  }
  auto exe_dir = executable_dir();
  if (is_app_dir(exe_dir)) return exe_dir;
  // The runtime itself lives in <app_dir>/brevane-runtime/.
  const fs::path holder = exe_dir.parent_path();
  std::error_code ec;
  // The parent is accepted only if its runtime is the very file now running, so another runtime
  // found there is not mistaken for this one. A failed comparison counts as no match.
  if (has_compiled_runtime(holder) && fs::equivalent(holder / RUNTIME_EXE, "/proc/self/exe", ec)) return holder;
  return std::nullopt;
}

std::optional<std::vector<std::string>> command_for_module(const fs::path& app_dir,
                                                           const std::vector<std::string>& mod_args) {
  if (mod_args.size() < 2 || mod_args[0] != "-m") return std::nullopt;
  auto exe = module_exe(app_dir, mod_args[1]);
  if (!exe) return std::nullopt;
  std::vector<std::string> command{exe->string(), mod_args[1]};
  // "-m" is dropped and the module name stays as the first argument: {"-m", "serve.run_server",
  // "x"} becomes {exe, "serve.run_server", "x"}.
  command.insert(command.end(), mod_args.begin() + 2, mod_args.end());
  return command;
}

ReleaseWatermark release_watermark() { return {AUTHOR_MARK, "transparent_release_metadata"}; }

}  // namespace brevane::portable
