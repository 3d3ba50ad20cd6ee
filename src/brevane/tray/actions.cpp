/*
 * Carries out the tray's commands on one application folder. Starting, stopping and restarting the
 * services go to a TraySupervisor built for that one call. The embedding server and the status
 * window are launched as children, watched for a short grace period and then let go. Opening the
 * logs runs a helper to its end under a timeout.
 */
#include "brevane/tray/actions.h"
#include "brevane/text/file_write.h"

#include "brevane/config/config.h"
#include "brevane/orchestration/bring_up.h"
#include "brevane/orchestration/health_wait.h"
#include "brevane/process/process_manager.h"
#include "brevane/runtime/portable.h"
#include "brevane/tray/supervisor.h"

#include <fcntl.h>

#include <chrono>

namespace brevane::tray {
namespace {

namespace orch = brevane::orchestration;
namespace pm = brevane::process_manager;

// How long a started child must survive to count as started.
constexpr std::chrono::milliseconds START_GRACE{500};
// open_logs blocks its caller while xdg-open runs, so that wait needs a bound.
constexpr std::chrono::seconds OPENER_TIMEOUT{30};

// Prefers the command that command_for_module gives and otherwise runs this same executable again.
// The fallback drops the first word, "-m", so {"-m", "serve.llama_server", "embed"} becomes the
// executable followed by serve.llama_server embed. mod_args must therefore not be empty.
std::vector<std::string> runtime_command(const fs::path& root, const std::vector<std::string>& mod_args) {
  if (auto command = brevane::portable::command_for_module(root, mod_args)) return *command;
  std::vector<std::string> command{fs::read_symlink("/proc/self/exe").string()};
  command.insert(command.end(), mod_args.begin() + 1, mod_args.end());
  return command;
}

// Starts a child that nobody tracks; a child that ends within the grace
// period is reported.
void start_untracked(const std::vector<std::string>& cmd, const pm::StartOptions& options, const std::string& what,
                     const std::string& see) {
  pm::Child child = pm::popen_hidden(cmd, options);
  if (const auto status = child.wait_for(START_GRACE)) {
    throw ActionFailed(what + " exited at once with status " + std::to_string(*status) + see);
  }
  // Reached only by a child that outlived the grace period; if it exits later, nothing here
  // reports it.
  child.detach();
}

}  // namespace

fs::path tray_root() { return orch::resolve_app_dir(brevane::config::Config{}); }

fs::path tray_log_dir(const fs::path& root) {
  const fs::path dir = root / ".tmp" / "logs";
  brevane::text::create_private_directories(dir);
  return dir;
}

std::vector<orch::ComponentStatus> probe_components(const fs::path& root) {
  const auto urls = orch::service_urls(root);
  return orch::probe_all({.hosted_url = urls.hosted_url, .runner_url = urls.runner_url});
}

void start_services(const fs::path& root) { TraySupervisor(root).start(); }
void stop_services(const fs::path& root) { TraySupervisor(root).stop_all(); }
void restart_services(const fs::path& root) { TraySupervisor(root).restart_all(); }

void start_embed(const fs::path& root) {
  const fs::path logs = tray_log_dir(root);
  // O_APPEND keeps the output of earlier servers, and O_CLOEXEC keeps these descriptors from
  // leaking into other children started meanwhile.
  pm::UniqueFd out(::open((logs / EMBED_OUT_LOG).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  pm::UniqueFd err(::open((logs / EMBED_ERR_LOG).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out || !err) return;
  pm::StartOptions options;
  options.cwd = root;
  options.stdin_stream = pm::Stream::null();
  // out and err still own the descriptors, so they have to stay in scope until the child has been
  // started.
  options.stdout_stream = pm::Stream::from_fd(out.get());
  options.stderr_stream = pm::Stream::from_fd(err.get());
  start_untracked(runtime_command(root, {"-m", "serve.llama_server", "embed"}), options, "embed server",
                  " (see " + (logs / EMBED_ERR_LOG).string() + ")");
}

void open_logs(const fs::path& root) {
  const fs::path logs = tray_log_dir(root);
  pm::RunOptions options;
  options.capture_output = true;
  options.timeout = OPENER_TIMEOUT;
  const auto done = pm::run_hidden({"xdg-open", logs.string()}, options);
  if (done.returncode != 0) {
    // Keeps the first line of the error output. Without a newline, find gives npos and substr
    // takes the whole text.
    const std::string reason = done.stderr_text.substr(0, done.stderr_text.find('\n'));
    throw ActionFailed("xdg-open " + logs.string() + " failed with status " + std::to_string(done.returncode) +
                       (reason.empty() ? "" : ": " + reason));
  }
}

void open_dashboard(const fs::path& root) {
  pm::StartOptions options;
  options.cwd = root;
  options.stdin_stream = pm::Stream::null();
  // The window is a process of its own, which keeps its Tk event loop apart from the caller's.
  start_untracked(runtime_command(root, {"-m", "brevane.__main__", "tray", "--dashboard"}), options, "status window", "");
}

}  // namespace brevane::tray
