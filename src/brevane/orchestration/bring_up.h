// Bringing the local services up and down as one: find the application
// folder, optionally fetch llama.cpp and the embedding model, start the
// combined service (or the context service alone) and the optional embedding
// server as managed services, wait until they are healthy and print the
// status table.
//
//   int code = up(config, {.start_runner = true}, std::cout);   // 0 ok, 1 warn, 2 down
//   down(config, {}, std::cout);
//
// `quiet` writes only the final table, without colour, and the set-up
// commands it runs write nowhere. Services start with their output in their
// logs, never on the caller's streams. Blocks on the caller's thread.
#pragma once

#include "brevane/config/config.h"
#include "brevane/orchestration/health_wait.h"
#include "brevane/orchestration/managed_service.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevane::orchestration {

namespace fs = std::filesystem;

// No application folder could be found.
class AppDirNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpOptions {
  std::optional<std::string> app_dir;
  std::string backend = "auto";
  std::optional<std::string> embed_hf;
  bool start_embed = false;
  bool start_runner = true;
  bool download_model = true;
  bool wait = true;
  bool quiet = false;
  bool color = false;  // colour the final table (never when quiet)
  HealthWaitOptions health = {};
};

// `explicit_dir`, else the configuration's, else ZURAZA_APP_DIR /
// BREVANE_HOME / the executable's folder, else the working folder.
fs::path resolve_app_dir(const brevane::config::Config& config,
                         const std::optional<std::string>& explicit_dir = std::nullopt);

// The credentials that a started service is to require, handed over in its
// environment (ZURAZA_API_KEY, ZURAZA_RUNNER_TOKEN, ZURAZA_ADMIN_TOKEN) so
// that the tokens the user configured open it; for an absent one the
// service makes its own (runner and admin token) or needs none (API key).
struct ServiceTokens {
  std::optional<std::string> api_key;
  std::optional<std::string> runner_token;
  std::optional<std::string> admin_token;
};
ServiceTokens tokens_of(const brevane::config::Config& config);

int up(const brevane::config::Config& config, const UpOptions& options, std::ostream& out);
// Starts what the folder lacks: the combined service when nothing runs (with
// `start_runner`; else the context service alone), or beside a context
// service or runner that runs alone the one that is missing, so that one
// process serves each half. A running service, one started by hand included,
// is left as it is. Holds the folder's lock (.tmp/run/services.start.lock)
// from the check until what it started has published its entries, so
// concurrent starts in one folder start one service.
std::vector<StartOutcome> start_local_services(const fs::path& app_dir, bool start_runner,
                                               const ServiceTokens& tokens = {});
// Stops embed, combined, runner, hosted, the folder's services started by
// hand and the folder's simulator, under the folder's lock.
std::vector<StopOutcome> stop_local_services(const fs::path& app_dir);
// stop_local_services with one line each; 0, or 1 when a process survived
// its kill.
int down(const brevane::config::Config& config, const std::optional<std::string>& app_dir, std::ostream& out);
int restart(const brevane::config::Config& config, const UpOptions& options, std::ostream& out);

// The llama.cpp build and the embedding model, each through the runtime's
// set-up component; the exit code of the last command run.
int ensure_llamacpp(const fs::path& app_dir, const std::string& backend, std::ostream& out, bool quiet,
                    const std::string& tag = "latest");
int ensure_embed_model(const fs::path& app_dir, const std::optional<std::string>& hf, std::ostream& out, bool quiet);

}  // namespace brevane::orchestration
