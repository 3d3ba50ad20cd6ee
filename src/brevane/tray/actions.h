// The tray's service actions, shared by the menu and the status window.
// Each takes the application folder and blocks its caller until done.
//
//   fs::path root = tray_root();
//   auto statuses = probe_components(root);   // addresses from services.json
//   stop_services(root);
//   start_embed(root);                        // throws ActionFailed when it dies at once
//
// Every action makes its own supervisor, so it works from any process and
// shares no bookkeeping with the running tray's. Failures throw: the
// supervisor's and the process layer's errors, and ActionFailed for a child
// that ended at once or a desktop opener that failed.
#pragma once

#include "brevane/orchestration/probe.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace brevane::tray {

namespace fs = std::filesystem;

class ActionFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* EMBED_OUT_LOG = "embed_tray.out.log";
inline constexpr const char* EMBED_ERR_LOG = "embed_tray.err.log";

// The application folder of this runtime (ZURAZA_APP_DIR, BREVANE_HOME, the
// executable's folder, the working folder); throws AppDirNotFound.
fs::path tray_root();
// <root>/.tmp/logs, created when missing.
fs::path tray_log_dir(const fs::path& root);

// The four probes against the addresses the services published for `root`
// (the ZURAZA_ variables and the configuration still win).
std::vector<brevane::orchestration::ComponentStatus> probe_components(const fs::path& root);

void start_services(const fs::path& root);
void stop_services(const fs::path& root);
void restart_services(const fs::path& root);
// The embedding model server as an untracked background process, its output
// appended to the two embed_tray logs. A log that cannot be opened starts
// nothing and is no error.
void start_embed(const fs::path& root);
// Opens the logs folder in the desktop's file manager through xdg-open.
void open_logs(const fs::path& root);
// Starts another status window process (`brevane tray --dashboard`).
void open_dashboard(const fs::path& root);

}  // namespace brevane::tray
