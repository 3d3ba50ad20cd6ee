#include "brevane/discovery/service_process.h"

#include "brevane/discovery/discovery.h"
#include "brevane/process/liveness.h"
#include "brevane/text/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brevane::discovery {
namespace {

namespace fs = std::filesystem;

constexpr const char* RUNTIME_NAME = "brevane-runtime";
constexpr const char* LAUNCHER = "serve.run_server";
constexpr const char* APP_DIR_OPTION = "--app-dir";

fs::path proc_path(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

std::vector<std::string> command_line(pid_t pid) {
  const std::string raw = text::read_text_file_if_readable(proc_path(pid) / "cmdline").value_or("");
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Another user's process never serves this user's folder, whatever it claims.
bool owned_by_us(pid_t pid) {
  struct stat info{};
  return ::stat(proc_path(pid).c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

// The folders that the launcher in `args` may serve, relative paths taken
// from the process's working folder; none when it runs no launcher.
std::vector<fs::path> served_folders(pid_t pid, const std::vector<std::string>& args) {
  std::size_t runtime = 0;
  while (runtime < args.size() && fs::path(args[runtime]).filename() != RUNTIME_NAME) ++runtime;
  std::size_t component = runtime + 1;
  if (component < args.size() && args[component] == "-m") ++component;
  if (component >= args.size() || args[component] != LAUNCHER) return {};
  std::error_code ec;
  const fs::path cwd = fs::read_symlink(proc_path(pid) / "cwd", ec);
  if (ec) return {};
  const std::string inline_prefix = std::string(APP_DIR_OPTION) + "=";
  std::optional<fs::path> folder;
  for (std::size_t i = component + 1; i < args.size(); ++i) {
    if (args[i] == APP_DIR_OPTION && i + 1 < args.size()) folder = args[++i];
    else if (args[i].starts_with(inline_prefix)) folder = args[i].substr(inline_prefix.size());
  }
  if (folder) return {cwd / *folder};
  // Without --app-dir the launcher serves the folder that holds the runtime
  // it runs (<app_dir>/brevane-runtime/brevane-runtime), as named or with
  // links resolved.
  const fs::path named = (cwd / args[runtime]).lexically_normal();
  std::vector<fs::path> folders{named.parent_path().parent_path()};
  const fs::path executable = fs::canonical(named, ec);
  if (!ec) folders.push_back(executable.parent_path().parent_path());
  return folders;
}

}  // namespace

bool is_folder_service(pid_t pid, const fs::path& app_dir) {
  if (pid <= 0 || !process_manager::process_alive(pid) || !owned_by_us(pid)) return false;
  for (const fs::path& folder : served_folders(pid, command_line(pid))) {
    std::error_code ec;
    if (fs::equivalent(folder, app_dir, ec)) return true;
  }
  return false;
}

nlohmann::ordered_json folder_services(const fs::path& app_dir) {
  nlohmann::ordered_json mine = nlohmann::ordered_json::object();
  const nlohmann::ordered_json services = read_services(app_dir);
  for (const auto& [name, entry] : services.items()) {
    if (!entry.is_object()) continue;
    const std::int64_t pid = _int_or_default(entry.value("pid", nlohmann::ordered_json()), -1);
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
    if (is_folder_service(static_cast<pid_t>(pid), app_dir)) mine[name] = entry;
  }
  return mine;
}

}  // namespace brevane::discovery
