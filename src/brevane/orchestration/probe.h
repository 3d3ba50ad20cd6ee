// Health of every local component from plain HTTP GET requests: the context
// service, the live runner, the optional embedding model server and one real
// retrieval query, each as a ComponentStatus of "ok", "warn" or "down".
//
//   auto statuses = probe_all({.hosted_url = "http://127.0.0.1:40123"});
//   std::cout << format_status(statuses, /*color=*/false) << '\n';
//   return exit_code_for(statuses);   // 0 ok, 1 warn, 2 down
//
// No credentials, no discovery: only base URLs and a new HTTP connection per
// probe. The context service and the runner are probed only at an address
// the caller identified (given by the user or published by the folder's own
// service); without one they are down, never looked for at a default
// address. A probe never fails: every outcome is a status with a one-line
// detail. Safe from several threads at once.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::orchestration {

inline constexpr const char* OK = "ok";
inline constexpr const char* WARN = "warn";
inline constexpr const char* DOWN = "down";

struct ComponentStatus {
  std::string key;   // "hosted", "runner", "embed", "retrieval", "supervisor"
  std::string name;  // display name
  std::string status = DOWN;
  std::string detail = {};
  bool operator==(const ComponentStatus&) const = default;
};

// The probes' default base URLs, read when first asked for, trailing "/"
// removed: ZURAZA_CONTEXT_URL and ZURAZA_RUNNER_URL when set (absent
// otherwise), ZURAZA_EMBED_URL or the embedding server's default address.
struct BaseUrls {
  std::optional<std::string> hosted;
  std::optional<std::string> runner;
  std::string embed;
};
const BaseUrls& base_urls();

// Absent or empty URLs fall back to base_urls(); given ones are used as they
// are. The result is hosted, runner, embed, retrieval, probed in turn; a
// service with no address is down ("not running") and its retrieval row warns.
struct ProbeTargets {
  std::optional<std::string> hosted_url;
  std::optional<std::string> runner_url;
  std::optional<std::string> embed_url;
};
std::vector<ComponentStatus> probe_all(const ProbeTargets& targets = {});

ComponentStatus probe_hosted(const std::string& hosted_url);
ComponentStatus probe_runner(const std::string& runner_url);
ComponentStatus probe_embed(const std::string& embed_url);
ComponentStatus probe_retrieval(const std::string& hosted_url);

// True for a context service's /healthz answer while its start-up load is
// under way (`loaded` or `graph_loaded` false): it is listening, not ready.
bool graph_loading(std::string_view health_body);

// One GET with the "zuraza-probe" agent: the status and body of any HTTP
// answer, or no status and the friendly failure text.
struct HttpOutcome {
  std::optional<int> status;
  std::string text;
};
HttpOutcome http_get(const std::string& url, double timeout_s = 2.5);
// "connection refused (service not running)", "timed out", "connection
// reset", "host not found", else the message's first line cut to 120.
std::string friendly_error(const std::string& message);

// The worst status among all but "embed" (all when only embed is there);
// down for none.
std::string aggregate(const std::vector<ComponentStatus>& statuses);
int exit_code_for(const std::vector<ComponentStatus>& statuses);
// One line per status: padded label, padded name, detail; with `hint`, a hint
// line when the context service or the runner is down. No final line end.
std::string format_status(const std::vector<ComponentStatus>& statuses, bool color = false, bool hint = true);
// Writes format_status and a line end to `out`; returns exit_code_for.
int print_status(const std::vector<ComponentStatus>& statuses, std::ostream& out, bool color = true);

}  // namespace brevane::orchestration
