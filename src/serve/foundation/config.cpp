/*
 * Computes the settings from an environment lookup and keeps one copy for the process behind a
 * mutex. The slot is filled once, by override_settings or else by the first settings() call, and
 * is not replaced afterwards, which is why settings() can hand out a reference that is read
 * without the lock.
 */
#include "serve/foundation/config.h"

#include "brevane/runtime/portable.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

#include <mutex>

namespace serve::config {
namespace {

// An empty variable counts as unset here.
std::optional<std::string> optional_text(const brevane::runtime::EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A variable set to empty text gives an empty path here, not the fallback.
fs::path folder_setting(const brevane::runtime::EnvLookup& env, const std::string& name, const fs::path& fallback) {
  auto value = env(name);
  return value ? fs::path(*value) : fallback;
}

struct SettingsSlot {
  std::mutex mutex;
  std::optional<Settings> value;
};

SettingsSlot& slot() {
  static SettingsSlot s;
  return s;
}

}  // namespace

std::int64_t _env_int(const brevane::runtime::EnvLookup& env, const std::string& name, std::int64_t fallback) {
  auto value = env(name);
  if (!value) return fallback;
  return brevane::text::parse_int(*value).value_or(fallback);
}

Settings Settings::from_environment(const brevane::runtime::EnvLookup& env, const fs::path& root_default) {
  Settings s;
  auto app_dir = env("ZURAZA_APP_DIR");
  s.ROOT = brevane::portable::resolved_path(app_dir && !app_dir->empty() ? fs::path(*app_dir) : root_default);
  const fs::path default_kb = s.ROOT / "data";
  s.KB_DIR = folder_setting(env, "ZURAZA_KB", default_kb);
  // The graph files follow KB_DIR: with ZURAZA_KB at /kb the nodes are at
  // /kb/graph/static_nodes.jsonl, while the GOST default stays under ROOT.
  const fs::path graph = s.KB_DIR / "graph";
  s.GRAPH_NODES = graph / "static_nodes.jsonl";
  s.GRAPH_EDGES = graph / "static_edges.jsonl";
  s.GRAPH_MANIFEST = graph / "manifest.json";
  s.CAST_GROUPS = graph / "cast_groups.jsonl";
  s.VALIDATION_RESULTS = graph / "validation_results.jsonl";
  s.GOST_KB_DIR = folder_setting(env, "ZURAZA_GOST_KB", s.ROOT / "data" / "gost");
  s.API_KEY = optional_text(env, "ZURAZA_API_KEY");
  s.ADMIN_TOKEN = optional_text(env, "ZURAZA_ADMIN_TOKEN");
  s.RUNNER_URL = optional_text(env, "ZURAZA_RUNNER_URL");
  s.RUNNER_TOKEN = optional_text(env, "ZURAZA_RUNNER_TOKEN");
  s.LOG_DIR = folder_setting(env, "ZURAZA_LOG_DIR", s.ROOT / ".tmp" / "logs");
  const std::string log_switch = brevane::text::lower(env("ZURAZA_EVENT_LOG").value_or("1"));
  // Any value other than these four, in any letter case, leaves the log on.
  s.EVENT_LOG_ENABLED = !(log_switch == "0" || log_switch == "false" || log_switch == "no" || log_switch == "off");
  s.MAX_BODY_BYTES = _env_int(env, "ZURAZA_MAX_BODY_BYTES", 3000000);
  s.MAX_CODE_BYTES = _env_int(env, "ZURAZA_MAX_CODE_BYTES", 2000000);
  s.IDLE_TIMEOUT_S = _env_int(env, "ZURAZA_IDLE_TIMEOUT", 900);
  return s;
}

fs::path default_root() { return brevane::portable::executable_dir().parent_path(); }

const Settings& settings() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // Computing under the lock makes concurrent first callers wait for one result. The mutex is not
  // recursive, so nothing called from here may call settings().
  if (!s.value) s.value = Settings::from_environment(brevane::runtime::process_env, default_root());
  return *s.value;
}

void override_settings(Settings replacement) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // An earlier override fills the slot too, so a second one also throws.
  if (s.value) throw std::logic_error("settings were already read; override them before first use");
  s.value = std::move(replacement);
}

void require_kb() {
  const auto& nodes = settings().GRAPH_NODES;
  std::error_code ec;
  // With the error code, a failed check counts as a missing file and raises no filesystem error.
  if (fs::exists(nodes, ec)) return;
  throw KnowledgeBaseNotFound(missing_graph_message(nodes));
}

std::string missing_graph_message(const fs::path& nodes) {
  return "Graph not found at " + nodes.string() +
         ". Set ZURAZA_KB to a dir containing graph/static_nodes.jsonl (the default is data/graph in the "
         "application folder, " + (settings().ROOT / "data" / "graph").string() + ").";
}

}  // namespace serve::config
