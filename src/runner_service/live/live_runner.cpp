#include "runner_service/live/live_runner.h"

#include "brevane/install/zuraza_install.h"
#include "runner_service/com/client.h"
#include "runner_service/com/errors.h"
#include "runner_service/worker/job_worker.h"
#include "runner_service/zuraza/introspection.h"
#include "runner_service/zuraza/zuraza.h"
#include "serve/foundation/config.h"

namespace runner_service::live {

namespace {

const char* outcome_name(zuraza::StepResult::Outcome outcome) {
  switch (outcome) {
    case zuraza::StepResult::Outcome::done: return "done";
    case zuraza::StepResult::Outcome::failed: return "failed";
    case zuraza::StepResult::Outcome::skipped: return "skipped";
  }
  return "failed";
}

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
  std::unique_ptr<app::ZurazaApplication> connect() override {
    try {
      return std::make_unique<LiveApplication>(zuraza::connect());
    } catch (const com::ClientError& e) {
      throw app::AttachFailed(e.repr());
    }
  }
  app::ordered_json introspect_interface(const std::string& name) override {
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
};

}  // namespace

std::shared_ptr<app::ZurazaGateway> live_gateway() { return std::make_shared<LiveGateway>(); }

app::RunnerOptions live_options(LiveSettings settings) {
  app::RunnerOptions options;
  options.settings = config::settings();
  options.zuraza = live_gateway();
  auto worker = std::make_shared<worker::JobWorker>(worker::WorkerLaunch::from_process());
  options.job_runner = [worker](const std::string& code, const std::vector<std::string>& setup, std::int64_t timeout_s,
                                const std::string& return_mode) {
    return worker->run_job(code, setup, timeout_s, return_mode);
  };
  options.child_job_runner = [worker](const app::ordered_json& job, std::int64_t timeout_s) {
    return worker->run_job_file(job, timeout_s, std::to_string(timeout_s));
  };
  const auto& service = serve::config::settings();
  options.event_log = serve::events::EventLog(service.LOG_DIR, service.EVENT_LOG_ENABLED);
  options.loopback_only = settings.loopback_only;
  options.exit_process = std::move(settings.exit_process);
  options.busy_elsewhere = std::move(settings.busy_elsewhere);
  options.install_snapshot = [] { return brevane::zuraza_install::describe().to_json(); };
  return options;
}

}  // namespace runner_service::live
