// The runner's real outside world: the ZURAZA gateway over the COM client
// stand-in, the job worker starting worker children of the runtime
// executable, the process's settings, event log and installation snapshot.
//
//   RunnerService runner(live_options({.loopback_only = true}));
//
// Every wait on the application is bounded by the COM client's limits.
#pragma once

#include "runner_service/app/runner_app.h"

#include <functional>
#include <memory>

namespace runner_service::live {

struct LiveSettings {
  bool loopback_only = true;
  std::function<void(int)> exit_process;
  std::function<bool()> busy_elsewhere{};
};

// The gateway over runner_service::zuraza and runner_service::com.
std::shared_ptr<app::ZurazaGateway> live_gateway();

// Everything from the process: settings, event log, gateway, job worker.
app::RunnerOptions live_options(LiveSettings settings);

}  // namespace runner_service::live
