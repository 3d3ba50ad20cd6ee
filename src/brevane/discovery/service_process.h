// Whether a process is the application folder's own service: the check that
// a discovery entry's pid must pass before a client sends it a token or a
// script, since a pid outlives its service and may be reused by anything.
//
//   if (is_folder_service(entry_pid, app_dir)) use(entry["url"]);
//   auto mine = folder_services(app_dir);   // {"context": {...}} of a context service run alone
//
// A folder's service is a live process of this user whose command line runs
// the runtime (an argument named "brevane-runtime") with the server launcher
// ("serve.run_server") for the folder: its "--app-dir", else the
// ZURAZA_APP_DIR it started with, else the folder that holds the runtime it
// runs. When /proc hides which folder that is (a launcher of a non-root user
// hides its working folder and environment), the launcher counts as the
// folder's. Reads /proc; stateless, any thread may call.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace brevane::discovery {

bool is_folder_service(pid_t pid, const std::filesystem::path& app_dir);
using FolderServiceCheck = std::function<bool(pid_t, const std::filesystem::path& app_dir)>;

// The process an entry's "pid" names: a positive integer, truncated float or
// integer text within the range of pids; none for anything else (booleans
// included).
std::optional<pid_t> entry_pid(const nlohmann::ordered_json& pid);

// The entries of the folder's services.json that are objects whose pid is
// one of the folder's services (by `check`), in file order.
nlohmann::ordered_json folder_services(const std::filesystem::path& app_dir,
                                       const FolderServiceCheck& check = is_folder_service);

}  // namespace brevane::discovery
