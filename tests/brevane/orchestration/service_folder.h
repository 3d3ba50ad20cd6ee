// An application folder of a test's own that runs the build's real runtime
// over the bundled knowledge base; whatever was started in it is stopped when
// the folder goes. Header-only test support for the tests whose module links
// the orchestration layer.
//
//   ServiceFolder folder;
//   folder.up({.start_runner = false});
//   Client client({.config = std::make_shared<Config>(folder.config())});
#pragma once

#include "brevane/config/config.h"
#include "brevane/orchestration/bring_up.h"
#include "testing/app_folder.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <optional>
#include <sstream>

namespace testing_support {

class ServiceFolder {
 public:
  ServiceFolder() { link_real_runtime(tmp_.path()); }
  ~ServiceFolder() {
    std::ostringstream ignored;
    brevane::orchestration::down(config(), std::nullopt, ignored);
  }
  ServiceFolder(const ServiceFolder&) = delete;
  ServiceFolder& operator=(const ServiceFolder&) = delete;

  const std::filesystem::path& path() const { return tmp_.path(); }
  // Settings that name this folder as the application folder, the rest default.
  brevane::config::Config config() const {
    brevane::config::Config config;
    config.app_dir = tmp_.path().string();
    return config;
  }
  // Brings the services up in this folder; what up() prints is discarded.
  void up(const brevane::orchestration::UpOptions& options) const {
    std::ostringstream ignored;
    brevane::orchestration::up(config(), options, ignored);
  }
  std::filesystem::path write(const std::string& relative, const std::string& content) const {
    return tmp_.write(relative, content);
  }

 private:
  TempDir tmp_;
};

}  // namespace testing_support
