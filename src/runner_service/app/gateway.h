// What the runner's endpoints need of ZURAZA, as one small interface: the
// COM client check, the attach, and the operations on an attached
// application; plus interface introspection from the type libraries. The
// live implementation goes through the COM client stand-in; tests hand the
// service a fake.
//
//   auto app = gateway.connect();            // throws AttachFailed
//   app->apply_setup({"close_all"});         // per-step results
//   app->state();                            // {open_documents, ...}
//
// Every call is bounded in time by the implementation. Implementations must
// be safe to use from several threads; one Application is used by one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace runner_service::app {

using nlohmann::ordered_json;

// An attach that failed; what() is the failure's Python-style repr.
class AttachFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Interface introspection found nothing (404) or cannot read libraries (503).
class InterfaceMissing : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class TypeLibrariesUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SetupStepResult {
  std::string step;
  std::string outcome;  // "done", "failed" or "skipped"
  std::string detail;
};

class ZurazaApplication {
 public:
  virtual ~ZurazaApplication() = default;
  virtual std::optional<std::string> application_name() = 0;
  virtual ordered_json state() = 0;
  virtual void close_all() = 0;
  virtual std::vector<SetupStepResult> apply_setup(const std::vector<std::string>& steps) = 0;
};

class ZurazaGateway {
 public:
  struct Availability {
    bool available = false;
    std::string message;  // "pywin32 present" or "pywin32 missing: ..."
  };

  virtual ~ZurazaGateway() = default;
  virtual Availability com_available() = 0;
  virtual std::unique_ptr<ZurazaApplication> connect() = 0;
  // An attach whose attach and every later call are bounded by `limit` (a
  // call that runs out of it ends the connection, so the calls after it fail
  // at once). The default has only the gateway's own bounds.
  virtual std::unique_ptr<ZurazaApplication> connect_within(std::chrono::milliseconds limit) {
    (void)limit;
    return connect();
  }
  // Throws InterfaceMissing, TypeLibrariesUnavailable, or std::exception for
  // a library that exists but does not load.
  virtual ordered_json introspect_interface(const std::string& name) = 0;
  // The COM client's generated-wrapper cache folder, when it names one.
  virtual std::optional<std::string> gencache_dir() = 0;
};

}  // namespace runner_service::app
