#include "brevane/discovery/service_process.h"

#include "brevane/discovery/discovery.h"
#include "brevane/process/liveness.h"
#include "brevane/text/files.h"
#include "brevane/text/number.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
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
constexpr const char* APP_DIR_VARIABLE = "ZURAZA_APP_DIR";

using Folders = std::vector<fs::path>;

fs::path proc_path(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

std::vector<std::string> nul_separated(const std::string& raw) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    items.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return items;
}

// Another user's process never serves this user's folder, whatever it claims.
bool owned_by_us(pid_t pid) {
  struct stat info{};
  return ::stat(proc_path(pid).c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

// What a command line tells of a launcher: the runtime as named and the
// arguments after the component's name.
struct Launch {
  std::string runtime;
  std::vector<std::string> options;
};

std::optional<Launch> launch_of(const std::vector<std::string>& args) {
  std::size_t runtime = 0;
  while (runtime < args.size() && fs::path(args[runtime]).filename() != RUNTIME_NAME) ++runtime;
  std::size_t component = runtime + 1;
  if (component < args.size() && args[component] == "-m") ++component;
  if (component >= args.size() || args[component] != LAUNCHER) return std::nullopt;
  return Launch{args[runtime], {args.begin() + static_cast<std::ptrdiff_t>(component) + 1, args.end()}};
}

std::optional<std::string> app_dir_option(const std::vector<std::string>& options) {
  const std::string inline_prefix = std::string(APP_DIR_OPTION) + "=";
  std::optional<std::string> folder;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == APP_DIR_OPTION && i + 1 < options.size()) folder = options[++i];
    else if (options[i].starts_with(inline_prefix)) folder = options[i].substr(inline_prefix.size());
  }
  return folder;
}

// The value of ZURAZA_APP_DIR the process started with, "" when unset; none
// when its environment may not be read.
std::optional<std::string> started_app_dir(pid_t pid) {
  const auto raw = text::read_text_file_if_readable(proc_path(pid) / "environ");
  if (!raw) return std::nullopt;
  const std::string prefix = std::string(APP_DIR_VARIABLE) + "=";
  for (const std::string& entry : nul_separated(*raw))
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  return std::string();
}

// The folders that launcher `pid` serves: its --app-dir, else the
// ZURAZA_APP_DIR it started with, else the folder that holds the runtime it
// runs (<app_dir>/brevane-runtime/brevane-runtime), as named or with links
// resolved. None when /proc does not tell: a launcher withdraws its secrets
// by making itself not dumpable, which hides its working folder and its
// environment from every other process of a non-root user.
std::optional<Folders> served_folders(pid_t pid, const Launch& launch) {
  std::error_code ec;
  const fs::path cwd = fs::read_symlink(proc_path(pid) / "cwd", ec);
  const bool cwd_known = !ec;
  const auto located = [&](const fs::path& path) -> std::optional<fs::path> {
    if (path.is_absolute()) return path.lexically_normal();
    if (cwd_known) return (cwd / path).lexically_normal();
    return std::nullopt;
  };
  const auto one = [](const std::optional<fs::path>& folder) -> std::optional<Folders> {
    if (!folder) return std::nullopt;
    return Folders{*folder};
  };
  if (const auto option = app_dir_option(launch.options)) return one(located(*option));
  const auto variable = started_app_dir(pid);
  if (!variable) return std::nullopt;
  if (!variable->empty()) return one(located(*variable));
  const auto named = located(launch.runtime);
  if (!named) return std::nullopt;
  Folders folders{named->parent_path().parent_path()};
  const fs::path executable = fs::canonical(*named, ec);
  if (!ec) folders.push_back(executable.parent_path().parent_path());
  return folders;
}

}  // namespace

bool is_folder_service(pid_t pid, const fs::path& app_dir) {
  if (pid <= 0 || !process_manager::process_alive(pid) || !owned_by_us(pid)) return false;
  const auto raw = text::read_text_file_if_readable(proc_path(pid) / "cmdline");
  const auto launch = launch_of(nul_separated(raw.value_or("")));
  if (!launch) return false;
  const auto folders = served_folders(pid, *launch);
  // A launcher of this user whose folder /proc hides was found in this
  // folder's own services.json, which only this user can write. What the
  // check guards against, another user's listener and a pid reused by
  // anything else, the owner and command line checks have already refused.
  if (!folders) return true;
  for (const fs::path& folder : *folders) {
    std::error_code ec;
    if (fs::equivalent(folder, app_dir, ec)) return true;
  }
  return false;
}

std::optional<pid_t> entry_pid(const nlohmann::ordered_json& pid) {
  std::optional<std::int64_t> number;
  if (pid.is_number_integer() || pid.is_number_unsigned()) number = text::_safe_int(pid, -1);
  else if (pid.is_number_float() && std::isfinite(pid.get<double>())) number = text::_safe_int(pid, -1);
  else if (pid.is_string()) number = text::parse_int(pid.get<std::string>());
  if (!number || *number <= 0 || *number > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(*number);
}

nlohmann::ordered_json folder_services(const fs::path& app_dir, const FolderServiceCheck& check) {
  nlohmann::ordered_json mine = nlohmann::ordered_json::object();
  const nlohmann::ordered_json services = read_services(app_dir);
  for (const auto& [name, entry] : services.items()) {
    if (!entry.is_object()) continue;
    const auto pid = entry_pid(entry.value("pid", nlohmann::ordered_json()));
    if (pid && check(*pid, app_dir)) mine[name] = entry;
  }
  return mine;
}

}  // namespace brevane::discovery
