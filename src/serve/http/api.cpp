/*
 * Wires the HTTP service together: its options, its start-up work and its route table. The
 * constructor registers a start-up hook, the request pipeline and the routes; loading begins when
 * the hook runs. The hook can start the compiler warm-up and the retrieval build on threads of
 * their own, then loads the graph, either before it returns or in the background. A load that
 * succeeds leads to finish_start, which starts the idle watchdog. Route handlers are plain
 * functions that receive this service as their first argument.
 */
#include "serve/http/api.h"

#include "serve/compiler/toolchain.h"
#include "serve/context/context_endpoint.h"
#include "serve/foundation/config.h"
#include "serve/http/api_description.h"
#include "serve/http/api_records.h"
#include "serve/http/failure_kind.h"
#include "serve/http/gost_routes.h"
#include "serve/http/grounding_routes.h"
#include "serve/http/lookup_routes.h"
#include "serve/http/pipeline.h"
#include "serve/http/search_routes.h"
#include "serve/http/status_routes.h"
#include "serve/http/symbol_routes.h"
#include "serve/http/verify_code_routes.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace serve::api {

namespace {

using namespace brevane::net::types;
using brevane::net::field;
using brevane::net::header_param;
using brevane::net::query_param;
using brevane::net::ResponseDoc;
using brevane::net::RouteSpec;

using RouteHandler = HandlerResult (*)(ContextService&, Request&);

// The background retrieval build's niceness: it yields to the graph load.
constexpr int PREBUILD_NICENESS = 10;

// Nullable with a null default, so the declaration itself does not demand the header.
brevane::net::Param api_key_param() {
  return header_param(field(API_KEY_HEADER, text().or_null()).with_default(nullptr));
}

brevane::net::Param admin_token_param() {
  return header_param(field(ADMIN_TOKEN_HEADER, text().or_null()).with_default(nullptr));
}

// An absent parameter becomes null, which stays distinct from an empty value.
brevane::net::Param optional_query(const char* name) {
  return query_param(field(name, text().or_null()).with_default(nullptr));
}

// Without a default the parameter must be sent, and the minimum length also rules out an empty
// value such as "?q=".
brevane::net::Param required_query(const char* name) { return query_param(field(name, text().min_length(1))); }

// Both bounds are inclusive: with 1, 50 and 8, a k of 50 is valid, 51 is not, and an absent k
// becomes 8.
brevane::net::Param bounded_query(const char* name, std::int64_t low, std::int64_t high, std::int64_t fallback) {
  return query_param(field(name, integer().ge(low).le(high)).with_default(fallback));
}

brevane::net::Param flag_query(const char* name, bool fallback) {
  return query_param(field(name, boolean()).with_default(fallback));
}

std::pair<int, ResponseDoc> documented(int status, std::string description) {
  return {status, ResponseDoc{.description = std::move(description)}};
}

// The entry holds a pointer to the shared record, so that record must live as long as the route
// table.
std::pair<int, ResponseDoc> error_documented(int status) {
  return {status, ResponseDoc{.record = &ERROR_ENVELOPE}};
}

// A lookup answers an unknown name with 200 and ok false; only a path that
// names nothing matches no route.
std::pair<int, ResponseDoc> no_route_documented() {
  return {404, ResponseDoc{.description = "No such route: the name is empty or holds a '/' (an unknown name "
                                          "answers 200 with ok false)",
                           .record = &ERROR_ENVELOPE}};
}

}  // namespace

// A function-local static is built on first use, so callers do not depend on the order in which
// static objects are initialised.
const std::set<std::string>& SUPPORTED_LANGUAGES() {
  static const std::set<std::string> names{"python"};
  return names;
}

const std::set<std::string>& SUPPORTED_VERIFY_BACKENDS() {
  static const std::set<std::string> names{"auto"};
  return names;
}

// _Exit runs no destructors or atexit handlers, so the process ends without joining background
// threads. It need not flush stdio buffers either, hence the flush of all open output streams
// first.
void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The retrieval build and the compiler warm-up are switched on here, not by a setting. The
// loaders, the retriever builder and the callbacks keep their defaults, for the caller to replace.
ServiceOptions ServiceOptions::from_settings() {
  const auto& s = serve::config::settings();
  ServiceOptions options;
  options.api_key = s.API_KEY;
  options.admin_token = s.ADMIN_TOKEN;
  options.max_body_bytes = s.MAX_BODY_BYTES;
  options.max_code_bytes = s.MAX_CODE_BYTES;
  options.idle_timeout_s = s.IDLE_TIMEOUT_S;
  options.graph_manifest = s.GRAPH_MANIFEST;
  options.event_log = serve::events::EventLog(s.LOG_DIR, s.EVENT_LOG_ENABLED);
  options.prebuild_retrieval = true;
  options.warm_compiler = true;
  return options;
}

// The initialisers read options_ because the parameter has been moved from. C++ initialises
// members in declaration order, so options_ must be declared before the members that use it. The
// hook and the route handlers capture the address of this object, so it has to stay in place for
// as long as app_ can call them.
ContextService::ContextService(ServiceOptions options)
    : options_(std::move(options)),
      graphs_(options_.loaders),
      retrievers_(options_.retriever_builder ? options_.retriever_builder : RetrieverBuilder(build_retriever)),
      watchdog_(idle_clock_, options_.idle_timeout_s, options_.exit_process, options_.busy_elsewhere),
      app_(APP_TITLE, APP_VERSION) {
  app_.add_startup_hook([this] { start_context_service(); });
  install_pipeline(app_, *this);
  add_routes();
}

void ContextService::start_context_service() {
  if (options_.warm_compiler) {
    // Assigning to a jthread that still runs would first stop and join the old one. The once flag
    // means that a repeated start neither waits for the warm-up nor begins a second one.
    std::call_once(warm_up_started_, [this] {
      warm_up_ = std::jthread([] { serve::compiler_check::process_toolchain().warm_up(); });
    });
  }
  // The retrieval build reads the knowledge base on its own: it runs while
  // the graph loads, so the first searches find it done or nearly so.
  if (options_.prebuild_retrieval) std::call_once(prebuild_started_, [this] { start_prebuild(); });
  // Without the callback the graph loads before the hook returns. An exception from the load
  // leaves the hook ahead of finish_start, so the watchdog stays off.
  if (!options_.started_in_background) {
    graphs_.ensure_graph_loaded({.transitions = true, .at_startup = true});
    finish_start();
    return;
  }
  std::call_once(graph_load_started_, [this] {
    // A failed load skips finish_start but is still handed to the callback; after a good load the
    // watchdog has been started by the time the callback runs. The lambda uses members of this
    // service, which must therefore outlive the load.
    graph_load_ = graphs_.load_in_background([this](std::exception_ptr failure) {
      if (!failure) finish_start();
      options_.started_in_background(failure);
    });
  });
}

// What follows a graph load that succeeded at start-up.
void ContextService::finish_start() {
  optional_files_.check(std::cerr);
  // Starting the watchdog only now keeps the idle time-out from running against a long graph load.
  // The flag covers a hook that runs more than once, while the file check above is repeated each
  // time.
  std::call_once(watchdog_started_, [this] { watchdog_.start(); });
}

void ContextService::start_prebuild() {
  // The priority is set from inside the new thread because Linux keeps niceness per thread: gettid
  // names this one, and the threads that serve requests keep theirs. A jthread joins on
  // destruction and this lambda takes no stop token, so destroying the service waits for the build
  // to end.
  prebuild_ = std::jthread([this] {
    // Behind the graph load and the requests on a busy processor, as fast
    // as ever on an idle one; a refusal only loses that order.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), PREBUILD_NICENESS);
    // What a search, a lexical search and a grounding context use when they
    // name no backend or model; they share one corpus and one lexical index.
    const std::vector<RetrieverCache::Key> defaults{{DEFAULT_SEARCH_BACKEND, DEFAULT_SEARCH_MODEL},
                                                    {"bm25", DEFAULT_SEARCH_MODEL},
                                                    {DEFAULT_CONTEXT_BACKEND, DEFAULT_CONTEXT_MODEL}};
    // Failures come back as a list and are only logged, so a failed prebuild does not stop the
    // service from starting.
    for (const auto& failure : retrievers_.prebuild(defaults)) {
      // Not stored: the first request builds again and reports its own failure.
      std::cerr << "context service: background retrieval build failed: " << failure_line(failure) << std::endl;
    }
  });
}

void ContextService::add_routes() {
  // The handler pointer is captured by value because the parameter is gone once bind returns,
  // while the stored lambda runs for every later request.
  auto bind = [this](RouteHandler handler) {
    return [this, handler](Request& request) { return handler(*this, request); };
  };
  // One declaration serves all the routes that list it. /healthz and /openapi.json list no
  // parameters, and the admin routes take the admin token instead.
  const auto key = api_key_param();

  // 1 to 24, in the order routing tries them.
  app_.get("/healthz", bind(healthz),
           {.name = "healthz",
            .response = &HEALTH_RESPONSE,
            .responses = {{200, ResponseDoc{.description = "Service health",
                                            .example = {{"ok", true},
                                                        {"version", "v1"},
                                                        {"request_id", "req_..."},
                                                        {"loaded", true},
                                                        {"graph_loaded", true},
                                                        {"compiler", {{"backend", "stubs"}, {"available", true}, {"message", "ok"}}},
                                                        {"usage", ordered_json::object()},
                                                        {"missing_optional_files", ordered_json::array()},
                                                        {"damaged_files", ordered_json::array()}}}}}});
  app_.get("/v1/manifest", bind(manifest),
           {.name = "manifest", .params = {key}, .response = &MANIFEST_RESPONSE,
            .responses = {documented(200, "Served knowledge-base manifest"), error_documented(401)}});
  app_.get("/v1/symbol/{name}", bind(symbol),
           {.name = "symbol", .params = {key}, .response = &SYMBOL_RESPONSE,
            .responses = {documented(200, "Resolved type/member/enum symbol"), error_documented(404)}});
  // The two queries are spelled out because the helper functions add no description. Members that
  // come through a coclass are included unless the caller sends include_via as false.
  app_.get("/v1/members/{owner}", bind(members_lookup),
           {.name = "members_lookup",
            .params = {query_param(field("kind", text().or_null()).with_default(nullptr).describe("Comma-separated member_kind filter")),
                       query_param(field("include_via", boolean()).with_default(true).describe("Include coclass-flattened members")),
                       key},
            .response = &MEMBERS_RESPONSE,
            .responses = {documented(200, "Members exposed by an interface"), no_route_documented()}});
  app_.get("/v1/owners", bind(owners_lookup),
           {.name = "owners_lookup",
            .params = {required_query("member"), flag_query("exclude_collections", false), key},
            .response = &OWNERS_RESPONSE,
            .responses = {documented(200, "Types that own a member name")}});
  app_.get("/v1/coclass/{name}", bind(coclass_lookup),
           {.name = "coclass_lookup", .params = {key}, .response = &COCLASS_RESPONSE,
            .responses = {documented(200, "Coclass co-implemented interfaces"), no_route_documented()}});
  app_.get("/v1/enum/{name}", bind(enum_lookup),
           {.name = "enum_lookup", .params = {optional_query("contains"), key}, .response = &ENUM_RESPONSE,
            .responses = {documented(200, "Enum values"), no_route_documented()}});
  app_.get("/v1/app_const/{name}", bind(app_const_lookup),
           {.name = "app_const_lookup", .params = {optional_query("contains"), key}, .response = &APP_CONST_RESPONSE,
            .responses = {documented(200, "Curated application-domain constants"), no_route_documented()}});
  // The literal gost routes have to be registered before the bare {gost_id:path} route. Routing
  // tries them in this order, and that pattern would also take "search", "report" or "current/X"
  // as an id.
  app_.get("/v1/gost/search", bind(gost_search_endpoint),
           {.name = "gost_search_endpoint",
            .params = {required_query("q"), bounded_query("k", 1, 50, 8), flag_query("current_only", true), key}});
  // The :path form lets an id hold slashes, which a plain {name} segment does not match.
  app_.get("/v1/gost/current/{gost_id:path}", bind(gost_current_endpoint),
           {.name = "gost_current_endpoint", .params = {key}, .responses = {error_documented(404)}});
  app_.get("/v1/gost/refs/{gost_id:path}", bind(gost_refs_endpoint),
           {.name = "gost_refs_endpoint", .params = {bounded_query("depth", 1, 3, 1), key},
            .responses = {error_documented(404)}});
  app_.get("/v1/gost/text-search", bind(gost_text_search_endpoint),
           {.name = "gost_text_search_endpoint",
            .params = {required_query("q"), optional_query("gost_id"), bounded_query("k", 1, 20, 8),
                       flag_query("current_only", true), key}});
  app_.get("/v1/gost/section/{gost_id:path}", bind(gost_section_endpoint),
           {.name = "gost_section_endpoint",
            .params = {required_query("heading"), bounded_query("k", 1, 50, 12), flag_query("current_only", true), key},
            .responses = {error_documented(404)}});
  app_.get("/v1/gost/report", bind(gost_report_endpoint), {.name = "gost_report_endpoint", .params = {key}});
  // Catches what the gost routes above leave over: /v1/gost/a/b arrives here with the id "a/b".
  app_.get("/v1/gost/{gost_id:path}", bind(gost_lookup_endpoint),
           {.name = "gost_lookup_endpoint", .params = {key}, .responses = {error_documented(404)}});
  // Only `to` has to be sent. The search starts from IApplication by default, and a max_depth of 0
  // is within range.
  app_.get("/v1/path", bind(path_lookup),
           {.name = "path_lookup",
            .params = {query_param(field("from", text()).with_default("IApplication")),
                       query_param(field("to", text()).describe("Target API interface/type, e.g. IPart7")),
                       bounded_query("max_depth", 0, 12, 5), key},
            .response = &PATH_RESPONSE,
            .responses = {documented(200, "Transition path between API interfaces"), error_documented(401)}});
  // The backend is free text whose description merely lists names, so the declaration does not
  // stop an unknown one; invalid_policy is held to its three words by the anchored pattern. A
  // search may have to build its retriever first, which can keep the handler's thread busy for
  // long.
  app_.get("/v1/search", bind(search),
           {.name = "search",
            .params = {required_query("q"), bounded_query("k", 1, 50, 8),
                       query_param(field("backend", text()).with_default(DEFAULT_SEARCH_BACKEND).describe("bm25|embed|llamacpp|hybrid")),
                       query_param(field("model", text()).with_default(DEFAULT_SEARCH_MODEL)),
                       flag_query("verify", false), flag_query("with_signatures", false),
                       query_param(field("invalid_policy", text().pattern("^(demote|filter|keep)$")).with_default("demote")),
                       key},
            .response = &SEARCH_RESPONSE,
            .responses = {documented(200, "API-symbol retrieval hits"), error_documented(503)},
            .blocking = true});
  app_.post("/v1/context", bind(context),
            {.name = "context", .params = {key}, .body = &CONTEXT_REQUEST, .response = &CONTEXT_RESPONSE,
             .responses = {documented(200, "Assembled grounding context"), error_documented(401)},
             .blocking = true});
  // No body record is declared because the request may be JSON or a multipart upload, which
  // takes_upload announces.
  app_.post("/v1/verify-code", bind(verify_code),
            {.name = "verify_code",
             .description = "Verify Python COM code. Accepts JSON body or multipart file upload.",
             .params = {key},
             .response = &VERIFY_CODE_RESPONSE,
             .responses = {documented(200, "Compiler-backed static verification"), error_documented(400),
                           error_documented(413), error_documented(422)},
             .takes_upload = true,
             .blocking = true});
  app_.post("/v1/verify", bind(verify),
            {.name = "verify", .params = {key}, .body = &VERIFY_REQUEST, .response = &VERIFY_RESPONSE,
             .responses = {documented(200, "Batch symbol hallucination check"), error_documented(401)}});
  // The three admin routes declare the admin token header, not the API key, and give no response
  // record.
  app_.get("/v1/admin/state", bind(admin_state), {.name = "admin_state", .params = {admin_token_param()}});
  // Marked blocking, unlike the other two admin routes, because a graph load can take long.
  app_.post("/v1/admin/reload_graph", bind(admin_reload_graph),
            {.name = "admin_reload_graph", .params = {admin_token_param()}, .blocking = true});
  app_.post("/v1/admin/shutdown", bind(admin_shutdown),
            {.name = "admin_shutdown", .params = {admin_token_param()}});
  // The /openapi.json handler registered after this reads app_ when it is called, not when it is
  // registered, so its place in the order does not limit which routes it can describe.
  app_.post("/v1/runtime/classify", bind(runtime_classify),
            {.name = "runtime_classify", .params = {key}, .body = &RUNTIME_CLASSIFY_REQUEST,
             .response = &RUNTIME_CLASSIFY_RESPONSE,
             .responses = {documented(200, "Runtime failure classification and repair prompt"), error_documented(401)}});

  // The machine-readable description, generated from the tables above.
  app_.get("/openapi.json", [this](Request& request) -> HandlerResult { return api_description(app_, request.root_path); },
           {.name = "openapi"});
}

}  // namespace serve::api
