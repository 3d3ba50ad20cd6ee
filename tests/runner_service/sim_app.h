// A throw-away application folder for tests that need the ZURAZA simulator:
// the build's runtime folder and the sample knowledge base linked in, its own
// simulator state under .tmp/, fault switches written to the faults file, and
// the simulator stopped when the folder goes.
#pragma once

#include "runner_service/com/client.h"
#include "testing/app_folder.h"
#include "testing/temp_dir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace runner_service::testing {

class SimulatorApp {
 public:
  SimulatorApp() {
    testing_support::link_real_runtime(dir_.path());
    endpoint_ = com::endpoint_for(dir_.path());
    limits_.attach = std::chrono::seconds(20);
    limits_.call = std::chrono::seconds(20);
  }
  ~SimulatorApp() { com::stop_simulator(endpoint_); }

  const std::filesystem::path& path() const { return dir_.path(); }
  const com::SimulatorEndpoint& endpoint() const { return endpoint_; }
  com::ClientLimits& limits() { return limits_; }
  com::Dispatch attach() const { return com::dispatch("ZURAZA.Application.7", endpoint_, limits_); }
  // Replaces the fault switches of the running (or next) simulator.
  void faults(const nlohmann::json& switches) const {
    std::filesystem::create_directories(endpoint_.state_dir);
    std::ofstream(endpoint_.faults_file) << switches.dump();
  }

 private:
  testing_support::TempDir dir_;
  com::SimulatorEndpoint endpoint_;
  com::ClientLimits limits_;
};

}  // namespace runner_service::testing
