// The context service's settings: every path, key, limit and switch, read
// from ZURAZA_* environment variables once per process and read-only after.
//
//   const auto& s = serve::config::settings();
//   s.GRAPH_NODES  // <ROOT>/data/graph/static_nodes.jsonl by default
#pragma once

#include "brevane/runtime/environment.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace serve::config {

namespace fs = std::filesystem;

struct Settings {
  fs::path ROOT;
  fs::path KB_DIR;
  fs::path GRAPH_NODES;
  fs::path GRAPH_EDGES;
  fs::path GRAPH_MANIFEST;
  fs::path CAST_GROUPS;
  fs::path VALIDATION_RESULTS;
  fs::path GOST_KB_DIR;
  std::optional<std::string> API_KEY;
  std::optional<std::string> ADMIN_TOKEN;
  std::optional<std::string> RUNNER_URL;
  std::optional<std::string> RUNNER_TOKEN;
  fs::path LOG_DIR;
  bool EVENT_LOG_ENABLED = true;
  std::int64_t MAX_BODY_BYTES = 3000000;
  std::int64_t MAX_CODE_BYTES = 2000000;
  std::int64_t IDLE_TIMEOUT_S = 900;

  // Computes every setting from `env`; `default_root` is used when
  // ZURAZA_APP_DIR is unset or empty. Never fails.
  static Settings from_environment(const brevane::runtime::EnvLookup& env, const fs::path& default_root);
};

// The application root used when ZURAZA_APP_DIR is unset: the folder above
// the one that holds the running executable (the build keeps the runtime at
// <app>/brevane-runtime/brevane-runtime).
fs::path default_root();

// The process's settings, read from the environment on first use.
const Settings& settings();

// Installs settings computed elsewhere, for tools and tests that must point
// the service at other folders. Only before the first settings() call;
// afterwards it throws std::logic_error, since readers may already hold
// values.
void override_settings(Settings replacement);

// The lenient integer rule: unset or unparsable gives `fallback`.
std::int64_t _env_int(const brevane::runtime::EnvLookup& env, const std::string& name, std::int64_t fallback);

// Raised by require_kb when the graph nodes file is missing.
class KnowledgeBaseNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns when settings().GRAPH_NODES exists; throws KnowledgeBaseNotFound
// otherwise.
void require_kb();
// The text of KnowledgeBaseNotFound for the missing nodes file `nodes`: how
// to point ZURAZA_KB elsewhere, and the default folder it replaces (the
// application folder's data/graph).
std::string missing_graph_message(const std::filesystem::path& nodes);

}  // namespace serve::config
