/*
 * Asks each local component over HTTP how it is and turns the answers into rows with a status and
 * a detail, an overall status and an exit code. Every probe first passes its outcome through the
 * shared ladder, which settles connection failures and HTTP errors, and reads the body only when
 * the ladder has no verdict. Bodies are read leniently: a malformed one acts as an empty object
 * and so ends in the probe's defaults, not in an exception. Addresses given by the caller win over
 * those from the environment, which are read once per process.
 */
#include "brevane/orchestration/probe.h"

#include "brevane/net/client/http_client.h"
#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

namespace brevane::orchestration {
namespace {

using Json = nlohmann::ordered_json;
using brevane::text::truthy;

constexpr double HOSTED_TIMEOUT_S = 2.5;
constexpr double RUNNER_TIMEOUT_S = 2.5;
constexpr double EMBED_TIMEOUT_S = 4.0;
constexpr double RETRIEVAL_TIMEOUT_S = 6.0;  // a real hybrid query on a cold service
// How often a context service still loading its graph is asked again.
constexpr auto LOADING_POLL = std::chrono::milliseconds(20);
constexpr std::size_t FAILURE_TEXT_LIMIT = 120;
constexpr int NAME_WIDTH = 22;
constexpr const char* RETRIEVAL_QUERY = "/v1/search?q=active+document&k=1&backend=hybrid&model=embeddinggemma-300M";
constexpr const char* HINT = "Hint: start local services with `brevane up`.";
constexpr const char* DEFAULT_EMBED_URL = "http://127.0.0.1:8081";
// The detail of a service that no one gave an address for and that the
// folder's discovery file does not name.
constexpr const char* NOT_RUNNING = "not running (no service of this folder is published)";

std::optional<std::string> env_url(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return brevane::text::ascii_rstrip(value, "/");
}

std::string port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return colon == std::string::npos ? url : url.substr(colon + 1);
}

// Text that does not parse, and JSON that is not an object, both become an empty object, so the
// probes can look up members without checking first.
Json json_object(const std::string& text) {
  auto value = brevane::text::parse_json_text(text);
  return value && value->is_object() ? *value : Json::object();
}

// A missing key yields a shared null, which lets callers test it like a present one. Otherwise the
// reference points into the object and is valid only as long as that object lives.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Strings come out without the quotes that dumps would add, and null reads "None".
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  return brevane::text::dumps(value);
}

// The first rows of the status ladder, shared by every probe: nullopt when
// the answer goes on to the body rules.
struct Ladder {
  const char* unreachable_status;
  const char* unreachable_prefix;
  const char* server_error_status;
  const char* server_error_prefix;
  bool auth_means_required;
};

// The order matters: 401 and 403 have to be tested before the general 4xx row that would also
// catch them. With SERVICE_LADDER, 503 gives DOWN "http 503" and 404 gives WARN "http 404", while
// a code below 400 leaves the verdict to the body.
std::optional<std::pair<std::string, std::string>> ladder(const HttpOutcome& outcome, const Ladder& rules) {
  if (!outcome.status) return std::pair(rules.unreachable_status, rules.unreachable_prefix + outcome.text);
  const int code = *outcome.status;
  const std::string http = "http " + std::to_string(code);
  if (code == 401 || code == 403) return std::pair(WARN, rules.auth_means_required ? "auth required" : http);
  if (code >= 500) return std::pair(rules.server_error_status, rules.server_error_prefix + std::to_string(code));
  if (code >= 400) return std::pair(WARN, http);
  return std::nullopt;
}

const Ladder SERVICE_LADDER{DOWN, "unreachable: ", DOWN, "http ", true};

ComponentStatus status_of(const char* key, const char* name, std::pair<std::string, std::string> verdict) {
  return {key, name, std::move(verdict.first), std::move(verdict.second)};
}

// The model may be plain text or an object; in an object the path is preferred to the arch. Empty
// means there is nothing to show, and the caller then leaves the model out.
std::string model_text(const Json& body) {
  const Json& model = member(body, "model");
  if (!truthy(model)) return "";
  if (!model.is_object()) return text_of(model);
  if (truthy(member(model, "path"))) return text_of(member(model, "path"));
  if (truthy(member(model, "arch"))) return text_of(member(model, "arch"));
  return "";
}

// Higher is better. A status that is neither OK nor WARN ranks with DOWN, so an unknown one can
// never improve the overall result.
int rank(const std::string& status) {
  if (status == OK) return 2;
  if (status == WARN) return 1;
  return 0;
}

std::string label(const std::string& status, bool color) {
  std::string text = status == OK ? "OK" : status == WARN ? "WARN" : status == DOWN ? "DOWN" : brevane::text::upper(status);
  // Padded before the colour codes are added, since those take no room on screen but would count
  // in the size. "OK" becomes four characters wide, like "WARN" and "DOWN".
  if (text.size() < 4) text.append(4 - text.size(), ' ');
  if (!color) return text;
  const char* code = status == OK ? "\x1b[32m" : status == WARN ? "\x1b[33m" : status == DOWN ? "\x1b[31m" : "";
  return code + text + "\x1b[0m";
}

}  // namespace

const BaseUrls& base_urls() {
  // Initialised on the first call, so later changes to the environment have no effect in this
  // process. Only the embed address has a default; the other two stay absent, which probe_all
  // reports as not running.
  static const BaseUrls urls{env_url("ZURAZA_CONTEXT_URL"), env_url("ZURAZA_RUNNER_URL"),
                             env_url("ZURAZA_EMBED_URL").value_or(DEFAULT_EMBED_URL)};
  return urls;
}

std::string friendly_error(const std::string& message) {
  const std::string lower = brevane::text::lower(message);
  auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
  // The tests run on the lower-case message and the first match wins, so a text with both
  // "timeout" and "reset" reads "timed out".
  if (has("10061") || has("connection refused") || has("couldn't connect")) {
    return "connection refused (service not running)";
  }
  if (has("10060") || has("timed out") || has("timeout")) return "timed out";
  if (has("10054") || has("reset")) return "connection reset";
  if (has("11001") || has("getaddrinfo") || has("name or service") || has("could not resolve")) return "host not found";
  // An unrecognised message is cut to its first line and to FAILURE_TEXT_LIMIT so that it fits in
  // a table row.
  const std::string first_line = message.substr(0, message.find('\n'));
  return first_line.empty() ? "HttpClientError" : brevane::text::slice(first_line, 0, FAILURE_TEXT_LIMIT);
}

HttpOutcome http_get(const std::string& url, double timeout_s) {
  try {
    brevane::net::HttpClient client({.timeout_s = timeout_s, .connect_timeout_s = timeout_s, .user_agent = "zuraza-probe"});
    const auto response = client.get(url);
    // The body is made valid UTF-8 here because parts of it end up in JSON parsing and in the
    // printed details.
    return {response.status, brevane::text::sanitize_utf8(response.body)};
  } catch (const brevane::net::HttpClientError& e) {
    if (e.kind() == brevane::net::HttpClientError::Kind::timeout) return {std::nullopt, "timed out"};
    return {std::nullopt, friendly_error(e.what())};
  }
}

bool graph_loading(std::string_view health_body) {
  const Json body = json_object(std::string(health_body));
  // Only an explicit false means loading. A missing key, null or a body that is not JSON does not,
  // so a service that reports neither key is not polled until the time-out.
  auto is_false = [&](const char* key) { return member(body, key) == Json(false); };
  return is_false("loaded") || is_false("graph_loaded");
}

namespace {

// The first answer of URL that is not one of a graph still loading, all
// within one time-out: a loading service probes as one that answers once loaded.
HttpOutcome loaded_health(const std::string& url, double timeout_s) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return {std::nullopt, "timed out"};
    // Each request gets only the time that is left: if the first answer takes 1.0 s of 2.5 s, the
    // next one has about 1.48 s after the 20 ms pause. A failed connection is returned at once and
    // not tried again.
    HttpOutcome outcome = http_get(url, left);
    if (!outcome.status || !graph_loading(outcome.text)) return outcome;
    std::this_thread::sleep_for(LOADING_POLL);
  }
}

}  // namespace

ComponentStatus probe_hosted(const std::string& hosted_url) {
  const auto outcome = loaded_health(hosted_url + "/healthz", HOSTED_TIMEOUT_S);
  if (auto verdict = ladder(outcome, SERVICE_LADDER)) return status_of("hosted", "Context service", *verdict);
  const Json body = json_object(outcome.text);
  const Json& compiler = member(body, "compiler");
  // The two arms make this a copy, which the reference keeps alive to the end of the function.
  const Json& backend = compiler.is_object() ? member(compiler, "backend") : Json();
  // Tells a backend that is present but null, shown as "None", from a missing one, shown as "?".
  const bool has_backend = compiler.is_object() && compiler.contains("backend");
  return {"hosted", "Context service", truthy(member(body, "ok")) ? OK : WARN,
          ":" + port_of(hosted_url) + " compiler=" + (has_backend ? text_of(backend) : "?")};
}

ComponentStatus probe_runner(const std::string& runner_url) {
  const auto outcome = http_get(runner_url + "/healthz", RUNNER_TIMEOUT_S);
  if (auto verdict = ladder(outcome, SERVICE_LADDER)) return status_of("runner", "Local runner", *verdict);
  const Json body = json_object(outcome.text);
  const Json& message = member(body, "message");
  // The checks go from general to specific and the first failure decides the row, so a runner that
  // is not ok is never described as degraded, even when it also gives a reason.
  if (!truthy(member(body, "ok"))) return {"runner", "Local runner", WARN, body.contains("message") ? text_of(message) : "not ok"};
  // The crash-loop guard refuses every run until its cache is cleared.
  if (const Json& reason = member(body, "degraded_reason"); truthy(reason)) {
    return {"runner", "Local runner", WARN, "degraded: " + text_of(reason) + " (runs refused until POST /v1/admin/clear_gencache)"};
  }
  if (!truthy(member(body, "zuraza_reachable"))) {
    return {"runner", "Local runner", WARN, truthy(message) ? text_of(message) : "ZURAZA not reachable"};
  }
  const Json& name = member(body, "application_name");
  return {"runner", "Local runner", OK, ":" + port_of(runner_url) + " zuraza=yes " + (truthy(name) ? text_of(name) : "")};
}

ComponentStatus probe_embed(const std::string& embed_url) {
  const auto outcome = http_get(embed_url + "/health", EMBED_TIMEOUT_S);
  // The component is optional, so no answer counts as OK. wait_health recognises this case by the
  // start of the detail, "optional/not running", so the two texts must change together.
  if (auto verdict = ladder(outcome, {OK, "optional/not running: ", WARN, "optional http ", false})) {
    return status_of("embed", "Embed / llama.cpp", *verdict);
  }
  const Json body = json_object(outcome.text);
  const Json& status = member(body, "status");
  // A missing or empty status leaves this empty, which passes both tests below and is shown as
  // "ok".
  const std::string state = truthy(status) ? brevane::text::lower(text_of(status)) : "";
  if (state == "error" || state == "fail" || state == "failed") return {"embed", "Embed / llama.cpp", WARN, "optional status=" + state};
  if (state == "loading") return {"embed", "Embed / llama.cpp", WARN, "model loading"};
  std::string detail = ":" + port_of(embed_url) + " status=" + (state.empty() ? "ok" : state);
  // Keeps only the last path component: "/models/a.gguf" shows as "a.gguf". Without a slash, rfind
  // gives npos, and adding 1 wraps to 0, so the whole name is kept.
  if (const std::string model = model_text(body); !model.empty()) detail += " model=" + model.substr(model.rfind('/') + 1);
  return {"embed", "Embed / llama.cpp", OK, detail};
}

ComponentStatus probe_retrieval(const std::string& hosted_url) {
  const auto outcome = http_get(hosted_url + RETRIEVAL_QUERY, RETRIEVAL_TIMEOUT_S);
  // An unreachable service is only WARN here, since the context service's own row already shows it
  // as DOWN; a 5xx answer to the query itself is DOWN.
  if (auto verdict = ladder(outcome, {WARN, "unreachable: ", DOWN, "http ", true})) {
    return status_of("retrieval", "Retrieval (hybrid)", *verdict);
  }
  const Json body = json_object(outcome.text);
  const Json& hits = member(body, "hits");
  // An empty array is a valid answer and gives "hits=0" with OK; only a missing or differently
  // typed value is rejected.
  if (!hits.is_array()) return {"retrieval", "Retrieval (hybrid)", WARN, "invalid response"};
  const Json& summary_value = member(body, "summary");
  // A summary of some other type is replaced by an empty object, which reads as not degraded.
  const Json summary = summary_value.is_object() ? summary_value : Json::object();
  const bool degraded = truthy(member(summary, "degraded"));
  std::string detail = "backend=" + (body.contains("backend") ? text_of(body["backend"]) : "?") +
                       " hits=" + std::to_string(hits.size());
  if (degraded) {
    const Json& requested = member(summary, "requested_backend");
    detail += " degraded(from " + (truthy(requested) ? text_of(requested) : "hybrid") + ")";
  }
  return {"retrieval", "Retrieval (hybrid)", degraded ? WARN : OK, detail};
}

std::vector<ComponentStatus> probe_all(const ProbeTargets& targets) {
  auto pick = [](const std::optional<std::string>& given, const std::optional<std::string>& fallback) {
    // An empty address counts as not given, so it falls back instead of being probed.
    return given && !given->empty() ? given : fallback;
  };
  const auto hosted = pick(targets.hosted_url, base_urls().hosted);
  const auto runner = pick(targets.runner_url, base_urls().runner);
  // The probes run one after another in the order of the rows, so their waiting times add up.
  // Without a context address, neither it nor retrieval is asked.
  return {hosted ? probe_hosted(*hosted) : ComponentStatus{"hosted", "Context service", DOWN, NOT_RUNNING},
          runner ? probe_runner(*runner) : ComponentStatus{"runner", "Local runner", DOWN, NOT_RUNNING},
          probe_embed(pick(targets.embed_url, base_urls().embed).value_or(DEFAULT_EMBED_URL)),
          hosted ? probe_retrieval(*hosted)
                 : ComponentStatus{"retrieval", "Retrieval (hybrid)", WARN, "unreachable: context service not running"}};
}

std::string aggregate(const std::vector<ComponentStatus>& statuses) {
  std::vector<const ComponentStatus*> inputs;
  for (const auto& status : statuses) {
    // The optional embed row must not pull down the overall status, so it counts only when there
    // is no other row.
    if (status.key != "embed") inputs.push_back(&status);
  }
  if (inputs.empty()) {
    for (const auto& status : statuses) inputs.push_back(&status);
  }
  if (inputs.empty()) return DOWN;
  const auto worst = std::min_element(inputs.begin(), inputs.end(),
                                      [](const auto* a, const auto* b) { return rank(a->status) < rank(b->status); });
  return (*worst)->status;
}

// OK gives 0, WARN 1 and DOWN 2; an empty list aggregates to DOWN and so also gives 2.
int exit_code_for(const std::vector<ComponentStatus>& statuses) { return 2 - rank(aggregate(statuses)); }

std::string format_status(const std::vector<ComponentStatus>& statuses, bool color, bool hint) {
  std::vector<std::string> lines;
  bool service_down = false;
  for (const auto& status : statuses) {
    std::string name = status.name;
    // A name longer than the column is not cut; it pushes its detail to the right.
    if (static_cast<int>(name.size()) < NAME_WIDTH) name.append(NAME_WIDTH - name.size(), ' ');
    lines.push_back(label(status.status, color) + "  " + name + "  " + status.detail);
    service_down = service_down || (status.status == DOWN && (status.key == "hosted" || status.key == "runner"));
  }
  // Only a hosted or runner row that is DOWN brings the hint; a DOWN retrieval row alone does not.
  if (service_down && hint) lines.push_back(HINT);
  std::string text;
  // The newline goes between the lines and not after the last one, which callers add when they
  // print.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

int print_status(const std::vector<ComponentStatus>& statuses, std::ostream& out, bool color) {
  out << format_status(statuses, color) << '\n' << std::flush;
  return exit_code_for(statuses);
}

}  // namespace brevane::orchestration
