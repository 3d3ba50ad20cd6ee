/*
 * Connects the runner's abstract application interfaces to the COM-backed code and fills one
 * RunnerOptions with settings, gateway, worker and callbacks. The gateway turns the client's
 * errors into the app namespace's exceptions, so its callers need no knowledge of com or zuraza
 * types. A job passes through ensure_application and then to one shared worker, whose children run
 * under the confinement plan built here. The launch must be complete before it is moved into that
 * worker, because the worker is built from it.
 */
#include "runner_service/live/live_runner.h"

#include "brevane/install/zuraza_install.h"
#include "runner_service/com/client.h"
#include "runner_service/com/errors.h"
#include "runner_service/confinement/confine.h"
#include "runner_service/worker/job_folder.h"
#include "runner_service/worker/job_worker.h"
#include "runner_service/zuraza/introspection.h"
#include "runner_service/zuraza/zuraza.h"
#include "serve/foundation/config.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

namespace runner_service::live {

namespace {

namespace fs = std::filesystem;

// The switch has no default, so a compiler can warn when an enumerator is added. The return after
// it catches a value outside the enumeration and reports it as a failure.
const char* outcome_name(zuraza::StepResult::Outcome outcome) {
  switch (outcome) {
    case zuraza::StepResult::Outcome::done: return "done";
    case zuraza::StepResult::Outcome::failed: return "failed";
    case zuraza::StepResult::Outcome::skipped: return "skipped";
  }
  return "failed";
}

// Holds the dispatch that a successful connect returned and passes it to each zuraza call, so one
// object stands for one attachment.
class LiveApplication : public app::ZurazaApplication {
 public:
  explicit LiveApplication(com::Dispatch app) : app_(std::move(app)) {}
  std::optional<std::string> application_name() override { return zuraza::application_name(app_); }
  app::ordered_json state() override { return zuraza::state(app_); }
  void close_all() override { zuraza::close_all(app_); }
  std::vector<app::SetupStepResult> apply_setup(const std::vector<std::string>& steps) override {
    std::vector<app::SetupStepResult> out;
    for (const auto& r : zuraza::apply_setup(app_, steps)) out.push_back({r.step, outcome_name(r.outcome), r.detail});
    return out;
  }

 private:
  com::Dispatch app_;
};

class LiveGateway : public app::ZurazaGateway {
 public:
  Availability com_available() override {
    const auto a = zuraza::com_available();
    return {a.available, a.message};
  }
  std::unique_ptr<app::ZurazaApplication> connect() override { return attach(com::limits_from_env()); }
  std::unique_ptr<app::ZurazaApplication> connect_within(std::chrono::milliseconds limit) override {
    com::ClientLimits limits = com::limits_from_env();
    // The caller's limit can only shorten the environment's waits, never lengthen them: with 10 s
    // configured, a limit of 3 s gives 3 s, while a configured 2 s stays 2 s.
    limits.attach = std::min(limits.attach, limit);
    limits.call = std::min(limits.call, limit);
    return attach(limits);
  }
  app::ordered_json introspect_interface(const std::string& name) override {
    // Only these two errors are translated, keeping their text; other exceptions pass through
    // unchanged.
    try {
      return zuraza::introspect_interface(name);
    } catch (const zuraza::InterfaceNotFound& e) {
      throw app::InterfaceMissing(e.what());
    } catch (const zuraza::IntrospectionUnavailable& e) {
      throw app::TypeLibrariesUnavailable(e.what());
    }
  }
  std::optional<std::string> gencache_dir() override {
    const auto endpoint = com::current_endpoint();
    if (!endpoint) return std::nullopt;
    return com::gencache_dir(*endpoint).string();
  }

 private:
  // Both ways of connecting end here, so they report a ClientError alike. The connection is made
  // before the wrapper, so no LiveApplication exists for a failed attach.
  static std::unique_ptr<app::ZurazaApplication> attach(const com::ClientLimits& limits) {
    try {
      return std::make_unique<LiveApplication>(zuraza::connect(limits));
    } catch (const com::ClientError& e) {
      throw app::AttachFailed(e.repr());
    }
  }
};

// Starts the folder's simulator from the runner's side, so that a worker
// child never starts it; a failure is left for the child to report.
void ensure_application() {
  // Runs before each job. Without a COM client or an endpoint there is nothing to start, and a
  // ClientError is swallowed so that the job still reaches its worker.
  try {
    if (com::com_client_missing()) return;
    if (auto endpoint = com::current_endpoint()) com::ensure_simulator(*endpoint, com::limits_from_env());
  } catch (const com::ClientError&) {
    // the child's attach reports it
  }
}

// What a confined child may read: the system's programs and libraries (the
// interpreter's library among them), the runtime folder and the knowledge base.
std::vector<std::string> readable_paths() {
  std::vector<std::string> paths = {"/usr", "/lib", "/lib64", "/etc/ld.so.cache", "/etc/localtime"};
  // On Linux this link points to the running program, so its folder is readable to the child
  // wherever the runtime is installed.
  paths.push_back(fs::read_symlink("/proc/self/exe").parent_path().string());
  const auto& service = serve::config::settings();
  paths.push_back((service.ROOT / "brevane-runtime").string());
  paths.push_back(service.KB_DIR.string());
  if (auto endpoint = com::current_endpoint()) paths.push_back(endpoint->kb_dir.string());
  return paths;
}

// The machine's confinement, probed once; each missing layer logged once.
const confinement::SandboxProbe& sandbox_probe() {
  // A function-local static is initialised once even when threads race, so the plan and the
  // reported sandbox record rest on the same probe.
  static const confinement::SandboxProbe probe = [] {
    confinement::SandboxProbe found = confinement::SandboxProbe::run();
    const nlohmann::ordered_json record = found.to_json(false);
    for (const std::string& layer : found.missing()) {
      std::cerr << "runner: worker confinement layer '" << layer << "' is not available: "
                << record[layer].value("detail", "") << std::endl;
    }
    return found;
  }();
  return probe;
}

// Layers and the disk flag come from the probe, the sizes from the settings. disk_mb is filled in
// even when disk is false.
confinement::ConfinementPlan confinement_plan(const config::Settings& settings) {
  const auto& probe = sandbox_probe();
  confinement::ConfinementPlan plan;
  plan.layers = probe.layers();
  plan.memory_mb = settings.MEMORY_MB;
  plan.read_paths = readable_paths();
  plan.disk = probe.disk_bound;
  plan.disk_mb = settings.DISK_MB;
  return plan;
}

}  // namespace

std::shared_ptr<app::ZurazaGateway> live_gateway() { return std::make_shared<LiveGateway>(); }

app::RunnerOptions live_options(LiveSettings settings) {
  app::RunnerOptions options;
  options.settings = config::settings();
  options.zuraza = live_gateway();
  worker::WorkerLaunch launch = worker::WorkerLaunch::from_process();
  // insert_or_assign replaces a value already in the launch's environment, where insert would keep
  // it. The text is "0", because the runner itself starts the simulator in ensure_application.
  launch.env.insert_or_assign(com::SIMULATOR_START_SWITCH, std::string(1, '0'));
  launch.env.insert_or_assign(com::SIMULATOR_DOOR_SETTING, std::string("objects"));
  launch.confinement = confinement_plan(options.settings);
  launch.prepared = options.settings.WARM_WORKER;
  // The state after a run is the service's own reading, never the child's word.
  launch.read_state = [gateway = options.zuraza]() -> app::ordered_json {
    // The lambda holds its own shared pointer to the gateway, so it outlives the options object.
    // An unavailable COM gives JSON null, while a failed attach throws AttachFailed to the caller.
    if (!gateway->com_available().available) return nullptr;
    return gateway->connect_within(app::STATE_READ_LIMIT)->state();
  };
  options.sandbox = sandbox_probe().to_json(options.settings.SANDBOX_REQUIRED);
  // This comes before the worker exists, so no job of this worker can be among those removed, and
  // before the move below, which takes launch.cwd away.
  worker::remove_stale_jobs(worker::jobs_dir_of(launch.cwd));
  // Shared by the three callbacks below, so the worker lives until the last of them is destroyed.
  auto worker = std::make_shared<worker::JobWorker>(std::move(launch));
  options.job_runner = [worker](const std::string& code, const std::vector<std::string>& setup, std::int64_t timeout_s,
                                const std::string& return_mode) {
    ensure_application();
    return worker->run_job(code, setup, timeout_s, return_mode);
  };
  options.child_job_runner = [worker](const app::ordered_json& job, std::int64_t timeout_s) {
    ensure_application();
    // The limit goes in twice, as a number and as text: 20 is passed as 20 and "20".
    return worker->run_job_file(job, timeout_s, std::to_string(timeout_s));
  };
  options.end_running_jobs = [worker] { worker->end_running_jobs(); };
  const auto& service = serve::config::settings();
  options.event_log = serve::events::EventLog(service.LOG_DIR, service.EVENT_LOG_ENABLED);
  options.loopback_only = settings.loopback_only;
  options.exit_process = std::move(settings.exit_process);
  options.busy_elsewhere = std::move(settings.busy_elsewhere);
  // Evaluated at each call, so the snapshot describes the installation at that moment and not at
  // startup.
  options.install_snapshot = [] { return brevane::zuraza_install::describe().to_json(); };
  return options;
}

}  // namespace runner_service::live
