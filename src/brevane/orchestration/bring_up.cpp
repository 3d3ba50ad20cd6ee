/*
 * Brings a folder's services up and down in a fixed order. up resolves the folder, reports
 * discovery trouble, optionally runs the set-up modules and then lets start_local_services choose
 * what to start from pid files and published entries; the outcomes feed the health wait and the
 * closing messages. Starting and stopping these services take the same file lock, and a start
 * keeps it until its processes have published, ended or used up the time limit, so that the next
 * command can see what the previous one began.
 */
#include "brevane/orchestration/bring_up.h"

#include "brevane/discovery/service_process.h"
#include "brevane/orchestration/discovery_check.h"
#include "brevane/orchestration/managed_service.h"
#include "brevane/process/liveness.h"
#include "brevane/process/process_manager.h"
#include "brevane/runtime/portable.h"
#include "brevane/text/file_write.h"
#include "brevane/text/join.h"

#include <chrono>
#include <map>
#include <thread>

namespace brevane::orchestration {
namespace {

namespace pm = brevane::process_manager;

const std::string RUNTIME_RELATIVE = brevane::portable::RUNTIME_EXE.string();
// Held by every start and stop of the folder's services, in the run folder.
constexpr const char* SERVICES_LOCK = "services.start.lock";
// How long a start waits, holding the lock, for what it began to publish: a
// launcher publishes once its socket is bound, well before its knowledge
// base has loaded.
constexpr auto PUBLISH_WAIT = std::chrono::seconds(15);
constexpr auto PUBLISH_POLL = std::chrono::milliseconds(50);

// Discards everything written to it.
class NullStream : public std::ostream {
 public:
  // A stream without a buffer has badbit set from the start, so insertions fail quietly and
  // callers need no test for quiet.
  NullStream() : std::ostream(nullptr) {}
};

// Port 0 makes the system choose a free port, so these arguments do not tell the final address.
// The loopback host keeps the service reachable from this machine only.
std::vector<std::string> serve_args(const char* kind, const fs::path& app_dir) {
  return {"-m", "serve.run_server", kind, "--host", "127.0.0.1", "--port", "0", "--app-dir", app_dir.string()};
}

// Runs one set-up component to its end. Streaming output goes to the
// caller's terminal unless quiet; `stream` false discards it.
int run_module(const fs::path& app_dir, const std::vector<std::string>& mod_args, std::ostream& out, bool quiet,
               bool stream = true) {
  const auto command = service_command(app_dir, mod_args);
  // Echoed even when stream is false, which silences just the child's own output; up hides this
  // line too by passing a discarding stream.
  out << "    $ " << brevane::text::join(command, " ") << "  (cwd=" << app_dir.string() << ")\n" << std::flush;
  pm::RunOptions options;
  options.cwd = app_dir;
  // With no input attached, a module cannot take keystrokes from the caller's terminal.
  options.stdin_stream = pm::Stream::null();
  if (quiet || !stream) {
    options.stdout_stream = pm::Stream::null();
    options.stderr_stream = pm::Stream::null();
  }
  return pm::call_hidden(command, options);
}

// The folder's services that run, by their pid file or by the entries that
// a service of the folder started by hand published.
struct RunningServices {
  std::optional<pid_t> combined;
  std::optional<pid_t> context;
  std::optional<pid_t> runner;
};

RunningServices running_services(const fs::path& app_dir) {
  const auto published = brevane::discovery::folder_services(app_dir);
  auto running = [&](const char* pid_name, const char* entry) -> std::optional<pid_t> {
    if (const auto pid = running_pid(app_dir, pid_name)) return pid;
    if (!published.contains(entry)) return std::nullopt;
    return brevane::discovery::entry_pid(published[entry]["pid"]);
  };
  // The context service goes by two names: its pid file is "hosted" and its discovery entry is
  // "context". Swapping them would make a running one look absent.
  return {running("combined", "combined"), running("hosted", "context"), running("runner", "runner")};
}

std::map<std::string, std::string> token_env(const ServiceTokens& tokens) {
  std::map<std::string, std::string> env;
  const auto put = [&](const char* variable, const std::optional<std::string>& value) {
    // An empty token counts as absent, so the map never carries a variable with an empty value.
    if (value && !value->empty()) env[variable] = *value;
  };
  put("ZURAZA_API_KEY", tokens.api_key);
  put("ZURAZA_RUNNER_TOKEN", tokens.runner_token);
  put("ZURAZA_ADMIN_TOKEN", tokens.admin_token);
  return env;
}

StartOutcome start_unless_running(const fs::path& app_dir, const std::string& name, const char* kind,
                                  std::optional<pid_t> running, const ServiceTokens& tokens) {
  // Tokens reach a new process only; one that already runs keeps those it was started with.
  if (running) return already_running(name, *running);
  return start_service(app_dir, name, serve_args(kind, app_dir), token_env(tokens));
}

// True when every entry of the service carries this pid. An entry left by an earlier process does
// not count: with pid 4200 just started, an entry that still says 3100 means not yet published.
bool published_by(const brevane::discovery::ordered_json& services, const std::string& name, pid_t pid) {
  for (const std::string& entry : discovery_names(name)) {
    const auto found = services.find(entry);
    if (found == services.end() || !found->is_object()) return false;
    if (brevane::discovery::entry_pid(found->value("pid", brevane::discovery::ordered_json())) != pid) return false;
  }
  return true;
}

// Until every service that `started` began has published its entries or
// ended, so that the next start under the lock finds it.
void await_published(const fs::path& app_dir, const std::vector<StartOutcome>& started) {
  // One deadline covers the whole list: if the first service takes 10 seconds to publish, 5 remain
  // for the next.
  const auto deadline = std::chrono::steady_clock::now() + PUBLISH_WAIT;
  for (const auto& outcome : started) {
    if (!outcome.pid || outcome.already_running || !outcome.ok) continue;
    // The liveness test ends the wait early for a process that died before publishing, which would
    // otherwise hold the lock for the full limit.
    while (pm::process_alive(*outcome.pid) &&
           !published_by(brevane::discovery::read_services(app_dir), outcome.name, *outcome.pid)) {
      // Running out of time is no failure here: the outcomes stay as they are, and the caller goes
      // on to release the lock.
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(PUBLISH_POLL);
    }
  }
}

}  // namespace

fs::path resolve_app_dir(const brevane::config::Config& config, const std::optional<std::string>& explicit_dir) {
  const std::string candidate = explicit_dir && !explicit_dir->empty() ? *explicit_dir : config.app_dir.value_or("");
  // A folder that was named, by argument or configuration, is final: if it does not qualify, this
  // throws and does not fall back to the environment or the working folder.
  if (!candidate.empty()) {
    // The home shortcut is expanded before the path is made absolute; the other way round, "~/app"
    // seen from /srv would become "/srv/~/app".
    const fs::path folder = brevane::portable::resolved_path(fs::absolute(brevane::portable::expand_user(candidate)));
    if (brevane::portable::is_app_dir(folder)) return folder;
    throw AppDirNotFound("--app-dir " + folder.string() + " has neither source runtime (serve/api.py) nor compiled runtime (" +
                         RUNTIME_RELATIVE + ").");
  }
  if (auto folder = brevane::portable::app_dir_from_env_or_exe()) return *folder;
  const fs::path here = fs::current_path();
  if (brevane::portable::is_app_dir(here)) return here;
  throw AppDirNotFound(
      "Could not locate the app directory. Run from the install/repo root, or pass --app-dir, or set "
      "ZURAZA_APP_DIR, or run `brevane configure --app-dir <path>`. Expected either serve/api.py source runtime or " +
      RUNTIME_RELATIVE + " compiled runtime.");
}

int ensure_llamacpp(const fs::path& app_dir, const std::string& backend, std::ostream& out, bool quiet,
                    const std::string& tag) {
  // A silent probe comes first; exit code 0 ends the function without any fetch.
  if (run_module(app_dir, {"-m", "scripts.bootstrap_llamacpp", "--print-path"}, out, quiet, false) == 0) return 0;
  out << "  ==> fetching llama.cpp build (backend=" << backend << ", tag=" << tag << ")\n" << std::flush;
  int code = run_module(app_dir, {"-m", "scripts.bootstrap_llamacpp", "--backend", backend, "--tag", tag}, out, quiet);
  if (code != 0) {
    out << "  ! llama.cpp bootstrap failed (exit " << code << "); retrying CPU build\n" << std::flush;
    // The retry's exit code replaces the first one, so a failed build for the chosen backend
    // followed by a good CPU build returns 0.
    code = run_module(app_dir, {"-m", "scripts.bootstrap_llamacpp", "--backend", "cpu", "--tag", tag}, out, quiet);
  }
  return code;
}

int ensure_embed_model(const fs::path& app_dir, const std::optional<std::string>& hf, std::ostream& out, bool quiet) {
  std::vector<std::string> args{"-m", "scripts.prefetch_model", "embed"};
  const bool has_reference = hf && !hf->empty();
  // Without a reference no --hf is passed, and the choice of model is left to the module.
  if (has_reference) args.insert(args.end(), {"--hf", *hf});
  out << "  ==> ensuring embedding model is downloaded" << (has_reference ? " (" + *hf + ")" : "") << '\n' << std::flush;
  const int code = run_module(app_dir, args, out, quiet);
  if (code != 0) {
    out << "  ! embedding model prefetch failed; it will download on first embed-server start (slow).\n" << std::flush;
  }
  return code;
}

int up(const brevane::config::Config& config, const UpOptions& options, std::ostream& caller_out) {
  const fs::path app_dir = resolve_app_dir(config, options.app_dir);
  NullStream discard;
  // Two streams from here on: out carries progress and vanishes when quiet, while caller_out
  // carries the discovery problem, the status table and failed starts in either mode.
  std::ostream& out = options.quiet ? discard : caller_out;
  out << "==> BREVANE up  (app_dir=" << app_dir.string() << ")\n" << std::flush;
  // Said even when quiet: a running service that lost its entries is found
  // again once it has republished them, instead of taken for down.
  report_discovery_problem(app_dir, caller_out);
  bool start_embed = options.start_embed;
  if (start_embed) {
    if (ensure_llamacpp(app_dir, options.backend, out, options.quiet) != 0) {
      out << "  ! embed server cannot start without llama.cpp; continuing without optional embed.\n";
      // Clearing the local copy keeps the later start and the health wait from expecting an embed
      // server; the other services still come up.
      start_embed = false;
    } else if (options.download_model) {
      // The exit code is ignored on purpose of the flow here: a failed prefetch has printed its
      // notice and does not hold up the start.
      ensure_embed_model(app_dir, options.embed_hf, out, options.quiet);
    }
  }
  std::vector<StartOutcome> started = start_local_services(app_dir, options.start_runner, tokens_of(config));
  for (const auto& outcome : started) out << outcome.message << '\n';
  if (start_embed) {
    started.push_back(start_service(app_dir, "embed", {"-m", "serve.llama_server", "embed"}));
    out << started.back().message << '\n';
  }
  if (options.wait) {
    out << "\n==> waiting for services to become healthy ...\n" << std::flush;
    wait_health(app_dir, {.start_embed = start_embed, .start_runner = options.start_runner}, out,
                options.quiet, options.health, started);
  }
  out << '\n' << std::flush;
  // Looked up after the starts, since a service launched with port 0 has no known address before
  // then.
  const auto urls = service_urls(app_dir);
  const auto statuses = annotate_up_optional(probe_all({.hosted_url = urls.hosted_url, .runner_url = urls.runner_url}));
  const int code = print_up_status(statuses, options.start_runner, caller_out, options.color && !options.quiet);
  for (const auto& outcome : started) {
    // A start that failed at once has said so already, unless quiet.
    if (!options.quiet && !outcome.ok) continue;
    // In a normal run this leaves starts that looked good at first but have ended since. When
    // quiet it also takes those that failed at once, whose message went to the discarded stream.
    if (const auto reason = ended_start(outcome)) caller_out << "Could not start: " << *reason << '\n' << std::flush;
  }
  // The code comes from the status table alone; the lines about failed starts do not change it.
  return code;
}

ServiceTokens tokens_of(const brevane::config::Config& config) {
  return {config.api_key, config.runner_token, config.admin_token};
}

std::vector<StartOutcome> start_local_services(const fs::path& app_dir, bool start_runner,
                                               const ServiceTokens& tokens) {
  // Checking, starting and publishing happen under one lock, so commands
  // that start the folder's services at once find the one the first began.
  const brevane::text::ExclusiveFileLock lock(run_dir(app_dir) / SERVICES_LOCK);
  const RunningServices running = running_services(app_dir);
  std::vector<StartOutcome> started;
  // A running combined service is only reported, even when start_runner is false. With
  // start_runner and nothing running, combined is started. If just the context service or just the
  // runner is up, the other branch starts its missing half, because a combined service beside it
  // would serve that half twice. Without start_runner and without a combined service, only the
  // context service is considered.
  if (running.combined || (start_runner && !running.context && !running.runner)) {
    started.push_back(start_unless_running(app_dir, "combined", "combined", running.combined, tokens));
  } else {
    // Services started alone keep running: what is missing starts beside them.
    started.push_back(start_unless_running(app_dir, "hosted", "context", running.context, tokens));
    if (start_runner) started.push_back(start_unless_running(app_dir, "runner", "runner", running.runner, tokens));
  }
  // The lock is released when this function returns, so the wait has to stay in here; moved to the
  // caller, it would let another command check before the entries exist.
  await_published(app_dir, started);
  return started;
}

int down(const brevane::config::Config& config, const std::optional<std::string>& app_dir, std::ostream& out) {
  const fs::path folder = resolve_app_dir(config, app_dir);
  out << "==> BREVANE down  (app_dir=" << folder.string() << ")\n";
  int code = 0;
  for (const auto& stopped : stop_local_services(folder)) {
    out << stopped.message << '\n' << std::flush;
    // One failed stop sets the code, but the loop still prints the remaining outcomes.
    if (!stopped.ok) code = 1;
  }
  return code;
}

std::vector<StopOutcome> stop_local_services(const fs::path& app_dir) {
  const brevane::text::ExclusiveFileLock lock(run_dir(app_dir) / SERVICES_LOCK);
  std::vector<StopOutcome> stopped;
  // Processes killed through their pid files may still have entries in the discovery file, so
  // their pids are handed to stop_published_services, which therefore has to run after this loop.
  std::vector<pid_t> killed;
  for (const char* name : {"embed", "combined", "runner", "hosted"}) {
    stopped.push_back(stop_service(app_dir, name));
    if (stopped.back().killed) killed.push_back(*stopped.back().killed);
  }
  for (auto& outcome : stop_published_services(app_dir, killed)) stopped.push_back(std::move(outcome));
  stopped.push_back(stop_simulator(app_dir));
  return stopped;
}

int restart(const brevane::config::Config& config, const UpOptions& options, std::ostream& out) {
  // The result of down is not looked at: up runs either way, and its code is the one returned.
  down(config, options.app_dir, out);
  out << '\n';
  return up(config, options, out);
}

}  // namespace brevane::orchestration
