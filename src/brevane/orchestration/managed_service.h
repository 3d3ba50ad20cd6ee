// Local services as hidden background processes known by files in the
// application folder: a pid file (.tmp/run/<name>.pid, decimal digits only)
// with the process's start time beside it (<name>.pid.start), and two logs
// (.tmp/logs/<name>.out.log, <name>.err.log) that every start appends to.
//
//   auto started = start_service(app, "combined",
//                                {"-m", "serve.run_server", "combined", "--port", "0", "--app-dir", app});
//   if (!started.ok) report(started.message);
//   stop_service(app, "combined");   // kills the process group, clears pid file and discovery entries
//
// A service is running exactly when its pid file names a live process whose
// start time matches the recorded one, so a reused pid is never taken for
// the service, killed or adopted. Nothing here locks: callers keep their own
// calls from overlapping (bring_up.h holds the folder's lock).
#pragma once

#include "brevane/discovery/discovery.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brevane::orchestration {

namespace fs = std::filesystem;

struct StartOutcome {
  bool already_running = false;
  bool ok = true;  // false: the child could not start or ended at once
  std::string message;
  std::optional<pid_t> pid = std::nullopt;  // the child started by this call
  fs::path err_log = {};                    // its standard error log
  std::uintmax_t err_log_offset = 0;        // where this start's output begins
  std::string name = {};                    // the pid file's name of the child started
};

struct StopOutcome {
  bool ok = true;  // false: the process still lives after the kill
  std::string message;
  std::optional<pid_t> killed = std::nullopt;  // the process this stop sent its kill to
};

// The outcome of a start that found `name` running as `pid`:
// "runner: already running pid=N".
StartOutcome already_running(const std::string& name, pid_t pid);

// Starts the service unless it runs. `args` is "-m", a component name and its
// arguments; the runtime executable of the folder runs the component, in
// this process's environment with `extra_env` laid over it.
StartOutcome start_service(const fs::path& app_dir, const std::string& name, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra_env = {});
// Stops the service when it runs (its whole process tree, worker children
// in groups of their own included), then clears its pid file and the
// discovery entries it wrote; when the process survives the kill the files
// stay.
StopOutcome stop_service(const fs::path& app_dir, const std::string& name);
bool is_running(const fs::path& app_dir, const std::string& name);
// Stops each service of the folder that published entries in services.json
// but has no pid file here (a launcher started by hand), with its process
// tree, and withdraws its entries: "context: stopped pid=N". Pids in
// `handled` (stopped, or tried, by their pid file) are left alone.
std::vector<StopOutcome> stop_published_services(const fs::path& app_dir, const std::vector<pid_t>& handled = {});
// Ends the folder's ZURAZA simulator (.tmp/zuraza-simulator/sim.pid) when it
// runs.
StopOutcome stop_simulator(const fs::path& app_dir);

// The first line of what the started child wrote to its error log (one that
// names an error or failure, else the first non-blank one) and the log's
// path: "serve.run_server: start-up failed: ... (log: /app/.tmp/logs/x.err.log)".
std::string first_error_line(const StartOutcome& started);
// Nothing while the child that `started` began still runs (or when it began
// none); once it has ended, first_error_line.
std::optional<std::string> ended_start(const StartOutcome& started);
// ended_start of the first of `started` that has ended.
std::optional<std::string> ended_start(const std::vector<StartOutcome>& started);

// The pid of a running service, nullopt otherwise.
std::optional<pid_t> running_pid(const fs::path& app_dir, const std::string& name);
// The discovery entries that the service of a pid file's name publishes
// ("combined": combined, context, runner; "hosted": context; "runner":
// runner; others none).
std::vector<std::string> discovery_names(const std::string& name);
// The command that start_service runs for `args`.
std::vector<std::string> service_command(const fs::path& app_dir, const std::vector<std::string>& args);

// The folders (created when missing) and files of a name; the run folder is
// the one that holds the discovery file.
using brevane::discovery::run_dir;
fs::path log_dir(const fs::path& app_dir);
fs::path pid_file(const fs::path& app_dir, const std::string& name);

}  // namespace brevane::orchestration
