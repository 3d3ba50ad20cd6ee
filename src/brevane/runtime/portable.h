// The application folder (a source tree or a compiled runtime) and the
// runtime command that stands in for a module-style child command.
//
//   command_for_module(app, {"-m", "serve.run_server", "combined"})
//     -> {app/brevane-runtime/brevane-runtime, "serve.run_server", "combined"}
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brevane::portable {

namespace fs = std::filesystem;

// The runtime executable relative to the application folder.
inline const fs::path RUNTIME_EXE = fs::path("brevane-runtime") / "brevane-runtime";
// Marks of a source tree: the service package's API module and the client
// package folder.
inline const fs::path SOURCE_API_MODULE = fs::path("src") / "serve" / "http" / "api.cpp";
inline const fs::path SOURCE_CLIENT_PACKAGE = fs::path("src") / "brevane";
inline constexpr const char* AUTHOR_MARK = "ORMELIN";

const std::set<std::string>& PORTABLE_MODULES();
// Every portable module mapped to the text of RUNTIME_EXE, for messages.
const std::map<std::string, std::string>& EXE_BY_MODULE();

struct ReleaseWatermark {
  std::string author_mark;
  std::string watermark_kind;
};

fs::path executable_dir();
// `path` made absolute, with links, "." and ".." resolved as far as it exists;
// the absolute path when resolving fails, `path` itself when even that fails.
fs::path resolved_path(const fs::path& path);
// A leading "~" or "~/" as the HOME folder; anything else unchanged.
fs::path expand_user(const std::string& text);
bool has_source_tree(const fs::path& path);
bool has_compiled_runtime(const fs::path& path);
bool is_app_dir(const fs::path& path);
std::optional<fs::path> module_exe(const fs::path& app_dir, const std::string& module);
// ZURAZA_APP_DIR, else BREVANE_HOME, else the executable's folder, else the
// folder that holds the runtime executable's own folder; each only when it is
// an application folder. Read on every call.
std::optional<fs::path> app_dir_from_env_or_exe();
std::optional<std::vector<std::string>> command_for_module(const fs::path& app_dir,
                                                           const std::vector<std::string>& mod_args);
ReleaseWatermark release_watermark();

}  // namespace brevane::portable
