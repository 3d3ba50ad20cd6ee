// A small service pair shaped like the real ones, shared by the in-process
// and the served tests: an inner App with middleware, exception handlers and
// validated routes, mounted under /ctx in an outer App with its own /healthz.
#pragma once

#include "brevane/net/app/app.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brevane::net::testing_apps {

// The base class is built first and copies `code`, and then the member takes the string by move,
// so `what()` and `code` hold the same text. Moving in the base initialiser instead could leave
// the member empty.
struct DomainError : std::runtime_error {
  DomainError(int status, std::string code) : std::runtime_error(code), status(status), code(std::move(code)) {}
  int status;
  std::string code;
};

// The context route takes the address of this record, so it has to outlive the apps; `inline
// const` at namespace scope gives one object for the whole program.
inline const Record ECHO_REQUEST{
    "EchoRequest",
    {field("query", types::text()).inputs({"query", "task"}), field("k", types::integer().ge(1).le(50)).with_default(8)}};
// `query` has no default, so an answer without it does not fit the record, while
// `ExtraKeys::allow` admits keys that are not declared, such as the `timing` that /v1/context
// returns.
inline const Record ECHO_RESPONSE{"EchoResponse",
                                  {field("request_id", types::text().or_null()).with_default(nullptr),
                                   field("ok", types::boolean()).with_default(true), field("query", types::text())},
                                  {.extra = ExtraKeys::allow}};

// The comparison is strict: a declared length of 1000 passes and 1001 is answered 413.
constexpr std::size_t BODY_GUARD_BYTES = 1000;

// The hooks, middleware and some routes capture `this`, so an instance has to stay where it was
// built and outlive any server running its apps. `combined` is declared after `ctx` and so is
// destroyed before the app mounted in it.
struct SampleApps {
  App ctx{"ctx", "1.0"};
  App combined{"combined", "1.0"};
  // Guards `trace` alone; the counters are atomics because hooks and background tasks may run on
  // other threads than the test.
  std::mutex mutex;
  std::vector<std::string> trace;
  std::atomic<int> ctx_startups{0};
  std::atomic<int> combined_startups{0};
  std::atomic<int> background_runs{0};

  void note(std::string event) {
    std::lock_guard lock(mutex);
    trace.push_back(std::move(event));
  }
  // Swaps in an empty list under the lock, so an event noted at the same moment lands either in
  // this result or in the next one, not in both.
  std::vector<std::string> take_trace() {
    std::lock_guard lock(mutex);
    return std::exchange(trace, {});
  }

  SampleApps() {
    ctx.add_startup_hook([this] { ++ctx_startups; });
    combined.add_startup_hook([this] { ++combined_startups; });

    ctx.add_middleware([this](Request& req, const Next& next) {
      // Stored before `next` runs, so the exception handlers below can put the id in their
      // answers.
      req.state["request_id"] = req.header("X-Request-ID").value_or("req_minted");
      note("outer-in " + req.path);
      // Decides from the declared length alone, before the body is touched.
      auto length = req.header("content-length");
      // A request without a Content-Length, such as a chunked one, passes this check whatever its
      // size.
      if (length && std::stoull(*length) > BODY_GUARD_BYTES) {
        Response r = json_response({{"error", "payload_too_large"}}, 413);
        // This return skips `next` and the header line further down, so the id has to be set here
        // as well. The trace then holds `outer-in` without `outer-out`.
        r.headers.set("X-Request-ID", req.state["request_id"].get<std::string>());
        return r;
      }
      Response r = next(req);
      note("outer-out " + std::to_string(r.status));
      r.headers.set("X-Request-ID", req.state["request_id"].get<std::string>());
      return r;
    });
    ctx.add_middleware([this](Request& req, const Next& next) {
      note("inner-in");
      Response r = next(req);
      note("inner-out");
      return r;
    });
    // `value` with a default gives "" when no middleware has stored an id, where a plain lookup
    // could fail inside the error path.
    ctx.add_exception_handler<DomainError>([](Request& req, const DomainError& e) {
      return json_response({{"error", e.code}, {"request_id", req.state.value("request_id", "")}}, e.status);
    });
    ctx.add_exception_handler<HttpError>([](Request&, const HttpError& e) {
      return json_response({{"error", "http"}, {"message", e.detail_text()}}, e.status());
    });
    ctx.add_exception_handler<RequestValidationError>([](Request&, const RequestValidationError& e) {
      return json_response({{"error", "invalid_request"}, {"data", e.errors()}}, 422);
    });
    // The exception is ignored on purpose: the text thrown by /v1/boom must not appear in the 500
    // answer.
    ctx.set_unhandled_handler([](Request& req, std::exception_ptr) {
      return json_response({{"error", "internal_error"}, {"request_id", req.state.value("request_id", "")}}, 500);
    });

    ctx.get("/healthz", [](Request& req) -> HandlerResult {
      return ordered_json{{"ok", true}, {"path", req.path}, {"root_path", req.root_path}};
    });
    ctx.get(
        "/v1/search",
        [](Request& req) -> HandlerResult { return req.params; },
        {.name = "search",
         .params = {query_param(field("q", types::text().min_length(1))),
                    query_param(field("k", types::integer().ge(1).le(50)).with_default(8)),
                    query_param(field("verify", types::boolean()).with_default(false)),
                    header_param(field("X-API-Key", types::text().or_null()).with_default(nullptr))}});
    ctx.post(
        "/v1/context",
        [](Request& req) -> HandlerResult {
          return ordered_json{{"timing", 1}, {"query", req.body_record["query"]}, {"request_id", "r"}};
        },
        {.name = "context", .body = &ECHO_REQUEST, .response = &ECHO_RESPONSE});
    ctx.get("/v1/gost/{gost_id:path}",
            [](Request& req) -> HandlerResult { return ordered_json{{"gost_id", req.params["gost_id"]}}; });
    ctx.get("/v1/domain-error", [](Request&) -> HandlerResult { throw DomainError(409, "runner_busy"); });
    ctx.get("/v1/boom", [](Request&) -> HandlerResult { throw std::runtime_error("secret internals"); });
    // Leaves out the required `query`, so the answer fails its own response record.
    ctx.get("/v1/bad-answer", [](Request&) -> HandlerResult { return ordered_json{{"ok", true}}; },
            {.response = &ECHO_RESPONSE});
    ctx.get("/v1/slow", [](Request& req) -> HandlerResult {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.query_value("ms").value_or("500"))));
      return ordered_json{{"slept", true}};
    });
    ctx.post("/v1/echo", [](Request& req) -> HandlerResult {
      Response r = text_response(req.body(), 201);
      // Looked up in capitals although callers send `Content-Type`, so the echoed value shows
      // whether header lookup ignores case.
      r.headers.set("X-Content-Type-Seen", req.header("CONTENT-TYPE").value_or(""));
      return r;
    });
    ctx.post("/v1/shutdown", [this](Request&) -> HandlerResult {
      Response r = json_response({{"ok", true}});
      // Counted in the background list rather than in the handler, so a test can tell the task
      // from the answer itself.
      r.background.push_back([this] { ++background_runs; });
      return r;
    });

    // The `mode` key sets this answer apart from the inner /healthz, which reports paths instead.
    combined.get("/healthz", [](Request&) -> HandlerResult { return ordered_json{{"ok", true}, {"mode", "combined"}}; });
    combined.mount("/ctx", ctx);
  }
};

}  // namespace brevane::net::testing_apps
