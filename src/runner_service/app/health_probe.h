// The runner's look at the application for /healthz: one probe at a time,
// each bounded by PROBE_LIMIT, its answer shared by every request waiting
// for it. At most MAX_WAITERS requests wait at once; the others get the
// latest answer at once. Health requests against a hung application so hold
// few of the server's worker threads (which the context service's
// verify-code shares in the combined server), and each only for a while.
//
//   HealthProbe probe(gateway);
//   HealthProbe::Reading now = probe.read();   // at most about PROBE_LIMIT
//
// Thread-safe. A probe runs on a thread of its own, which may outlive the
// object (it holds what it needs).
#pragma once

#include "runner_service/app/gateway.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace runner_service::app {

class HealthProbe {
 public:
  static constexpr std::chrono::milliseconds PROBE_LIMIT{2000};
  static constexpr int MAX_WAITERS = 2;

  struct Reading {
    bool reachable = false;
    std::optional<std::string> application_name;
    ordered_json state;
    std::string failure;  // why it is not reachable
  };

  explicit HealthProbe(std::shared_ptr<ZurazaGateway> gateway);
  Reading read();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace runner_service::app
