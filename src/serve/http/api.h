// The context service ("Calvenor API" 0.5.0): the HTTP application through
// which agents ground and verify ZURAZA-3D scripts, with its process state
// (INDEX and TG, the usage counter, the retriever cache, the idle clock), its
// request pipeline and its complete route table.
//
//   ContextService service(ServiceOptions::from_settings());   // one per process
//   brevane::net::InProcessClient client(service.app());   // runs start_context_service()
//   client.get("/v1/symbol/IApplication").json()["valid"]   // true
//
// Tests build their own service over other loaders and settings:
//   ContextService service(ServiceOptions{.api_key = "k", .loaders = fake_loaders()});
//
// Besides the route table the App serves GET /openapi.json, the API
// description generated from the same route and record tables.
//
// Thread safety: the App may serve many requests at once, each on its own
// connection thread; every piece of shared state is locked or atomic. A
// service must outlive every server or client using its App.
#pragma once

#include "serve/foundation/events.h"
#include "brevane/net/app/app.h"
#include "serve/http/freed_memory.h"
#include "serve/http/graph_state.h"
#include "serve/http/idle_watchdog.h"
#include "serve/http/large_check_gate.h"
#include "serve/http/optional_files.h"
#include "serve/http/retriever_cache.h"
#include "serve/http/spliced_answers.h"
#include "serve/http/usage_meter.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace serve::api {

inline constexpr const char* APP_TITLE = "Calvenor API";
inline constexpr const char* APP_VERSION = "0.5.0";
// The service name of the event log: <LOG_DIR>/hosted_events.jsonl.
inline constexpr const char* EVENT_SERVICE = "hosted";

// SUPPORTED_LANGUAGES and SUPPORTED_VERIFY_BACKENDS of code verification.
const std::set<std::string>& SUPPORTED_LANGUAGES();
const std::set<std::string>& SUPPORTED_VERIFY_BACKENDS();

// Ends the process at once with a status, without clean-up.
void exit_now(int status);

struct ServiceOptions {
  std::optional<std::string> api_key{};      // X-API-Key; unset or empty: no key required
  std::optional<std::string> admin_token{};  // X-Admin-Token; unset or empty: admin routes refuse every request
  std::int64_t max_body_bytes = 3000000;
  std::int64_t max_code_bytes = 2000000;
  std::int64_t idle_timeout_s = 0;           // 0 or less: no idle shutdown
  std::filesystem::path graph_manifest{};   // manifest.json of the knowledge base
  serve::events::EventLog event_log{{}, false};
  GraphLoaders loaders = GraphState::knowledge_base_loaders();
  RetrieverBuilder retriever_builder{};      // empty: the retrieval backends over the corpus
  // Refuse requests whose Host or Origin is not loopback (set when bound to loopback).
  bool loopback_only = false;
  std::function<void(int)> exit_process = exit_now;  // idle exit and admin shutdown
  // In the combined server: true while the runner is at work or has not
  // been idle for its own time limit, which puts the idle exit off.
  std::function<bool()> busy_elsewhere{};
  // Build the backends of a search, of a bm25 search and of a grounding
  // context that name no backend or model on a background thread at
  // start-up, so no first request pays for them (a request arriving
  // meanwhile waits for the build under way instead of starting another).
  bool prebuild_retrieval = false;
  // Start the warm C# compiler at start-up, on a background thread, so the
  // first code check finds it ready.
  bool warm_compiler = false;
  // Set: the start-up work returns at once and the graph loads on a thread
  // of its own (/healthz reports it not loaded meanwhile; the requests that
  // need it wait for that load), then this is called on that thread with
  // null, or with the load's failure (graph_not_loaded). Unset: the start-up
  // work loads the graph before it returns and the failure passes through.
  std::function<void(std::exception_ptr)> started_in_background{};

  // Everything from serve::config::settings().
  static ServiceOptions from_settings();
};

class ContextService {
 public:
  explicit ContextService(ServiceOptions options);
  ContextService(const ContextService&) = delete;
  ContextService& operator=(const ContextService&) = delete;

  // The application; its start-up hook calls start_context_service().
  const brevane::net::App& app() const { return app_; }

  // The start-up work: starts the warm compiler and the background build of
  // the default retrieval backends when asked, loads the graph
  // (graph_not_loaded passes through), then starts the idle watchdog; each
  // once per service; with `started_in_background` the load and what
  // follows it run on a thread. The service's end waits for a background
  // load, build or warm-up still running.
  void start_context_service();

  const ServiceOptions& options() const { return options_; }
  GraphState& graphs() { return graphs_; }
  UsageMeter& usage() { return usage_; }
  RetrieverCache& retrievers() { return retrievers_; }
  // The optional knowledge-base files found holding nothing at the last load.
  OptionalFiles& optional_files() { return optional_files_; }
  IdleClock& idle_clock() { return idle_clock_; }
  const IdleClock& idle_clock() const { return idle_clock_; }
  LargeCheckGate& large_checks() { return large_checks_; }
  FreedMemoryReturn& freed_memory() { return freed_memory_; }
  // The symbol lookups' answers, kept for the loaded index.
  SplicedAnswers& symbol_answers() { return symbol_answers_; }
  // True while a request of this service is being served.
  bool busy() const { return idle_clock_.in_flight() > 0; }

 private:
  void add_routes();
  void start_prebuild();
  void finish_start();

  ServiceOptions options_;
  GraphState graphs_;
  UsageMeter usage_;
  RetrieverCache retrievers_;
  OptionalFiles optional_files_;
  IdleClock idle_clock_;
  IdleWatchdog watchdog_;
  LargeCheckGate large_checks_;
  FreedMemoryReturn freed_memory_;
  SplicedAnswers symbol_answers_;
  std::once_flag watchdog_started_;
  brevane::net::App app_;
  std::once_flag warm_up_started_;
  std::jthread warm_up_;
  std::once_flag prebuild_started_;
  std::jthread prebuild_;
  std::once_flag graph_load_started_;
  std::jthread graph_load_;  // last with prebuild_: both end before the state they build into
};

}  // namespace serve::api
