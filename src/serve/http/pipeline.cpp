/*
 * Wraps each routed request in one middleware and turns exceptions into error envelopes. The
 * middleware stores the ids in request.state first, because the envelope, the event line and the
 * echoed headers all read them from there. Error answers leave their code in the same state, where
 * log_request picks it up afterwards. Two paths write no event line: oversized bodies and
 * exceptions that reach the unhandled handler.
 */
#include "serve/http/pipeline.h"

#include "brevane/net/app/request_ids.h"
#include "serve/foundation/errors.h"
#include "serve/foundation/events.h"
#include "serve/foundation/ids.h"
#include "serve/http/api.h"
#include "brevane/net/app/loopback_guard.h"
#include "serve/http/request_state.h"

#include <chrono>
#include <optional>
#include <string>

namespace serve::api {

namespace {

using serve::errors::ApiError;
using brevane::net::HttpError;
using brevane::net::Next;
using brevane::net::RequestValidationError;
using brevane::net::Response;

// Nothing when the header is absent, empty or holds a character other than a digit, so "+5" counts
// as undeclared. A number too large for 64 bits becomes UINT64_MAX, which exceeds every possible
// limit.
std::optional<std::uint64_t> declared_length(const Request& request) {
  auto value = request.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying: up to 1844674407370955160, n * 10 + 9 still fits in 64 bits.
    // Without it a huge length could wrap round to a small one and pass the limit.
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void log_request(const ContextService& service, const Request& request, int status, double duration_ms) {
  // The contains test must come first, since operator[] on const JSON requires the key. The
  // conditional yields a temporary, which the reference keeps alive to the end of the function.
  const ordered_json& extra = request.state.contains("event_extra") && request.state["event_extra"].is_object()
                                  ? request.state["event_extra"]
                                  : ordered_json::object();
  serve::events::EventFields fields;
  fields.request_id = request.state.value("request_id", "");
  fields.session_id = request.state.value("session_id", "");
  fields.auth_required = service.options().api_key && !service.options().api_key->empty();
  fields.backend = brevane::net::state_text(extra, "backend");
  fields.error_code = brevane::net::state_text(request.state, "error_code");
  fields.code_sha256 = brevane::net::state_text(extra, "code_sha256");
  if (auto it = extra.find("summary"); it != extra.end()) fields.summary = *it;
  // The outcome follows the HTTP status alone, so a lookup miss answered with 200 is logged as
  // "ok".
  service.options().event_log.log_event(EVENT_SERVICE, request.path, status < 400 ? "ok" : "error", duration_ms,
                                        fields);
}

Response identity_and_logging(ContextService& service, Request& request, const Next& next) {
  request.state["request_id"] = serve::ids::sanitize(request.header("X-Request-ID"), "req");
  request.state["session_id"] = serve::ids::sanitize(request.header("X-Session-ID"), "sess");
  request.state["event_extra"] = ordered_json::object();

  const auto started = std::chrono::steady_clock::now();
  // Call it only once the response is final: it reads the status and the stored error_code, writes
  // the event and then adds the id headers.
  auto logged = [&](Response response) {
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    log_request(service, request, response.status, elapsed.count());
    return brevane::net::echo_request_ids(std::move(response), request);
  };

  // Refused before it counts as activity: a foreign page cannot keep the service alive.
  if (service.options().loopback_only) {
    if (auto refusal = brevane::net::loopback_refusal(request)) {
      return logged(error_answer(request, refusal->status, "invalid_request", refusal->reason));
    }
  }
  // Kept in a named local so that it lives until the function returns, across the whole route; a
  // temporary would end at once.
  IdleClock::InFlight in_flight = service.idle_clock().begin_request(request.path);

  const std::int64_t limit = service.options().max_body_bytes;
  auto declared = declared_length(request);
  // A length equal to the limit passes: with a limit of 1000, 1000 goes on and 1001 is refused. An
  // undeclared length gives false here and is left to body_withheld().
  const bool over_declared = declared && *declared > static_cast<std::uint64_t>(limit);
  if (over_declared || request.body_withheld()) {
    // Decided from the header (or, for a body sent without one, by the
    // server's read limit); the route does not run and no event is written.
    auto error = serve::errors::payload_too_large("request body exceeds " + std::to_string(limit) + " bytes");
    return brevane::net::echo_request_ids(error_answer(request, error.status_code(), error.code(), error.message()), request);
  }
  // An exception that escapes next() skips `logged`.
  return logged(next(request));
}

}  // namespace

Response error_answer(Request& request, int status, const std::string& code, const std::string& message,
                      const ordered_json& data) {
  // Stored before the middleware logs the answer; otherwise the event line would lack the code.
  request.state["error_code"] = code;
  std::optional<ordered_json> payload;
  // JSON null stands for no data, so callers cannot send an explicit null as the payload.
  if (!data.is_null()) payload = data;
  ApiError error(status, code, message, payload);
  return brevane::net::json_response(error.envelope(_rid(request)), status);
}

void install_pipeline(brevane::net::App& app, ContextService& service) {
  app.require_json_bodies();
  app.add_middleware([&service](Request& request, const Next& next) {
    return identity_and_logging(service, request, next);
  });

  // _api_error_handler
  app.add_exception_handler<ApiError>([](Request& request, const ApiError& e) {
    // Absent data becomes null here, which error_answer turns back into no payload.
    return error_answer(request, e.status_code(), e.code(), e.message(), e.data().value_or(nullptr));
  });
  // _validation_handler
  app.add_exception_handler<RequestValidationError>([](Request& request, const RequestValidationError& e) {
    return error_answer(request, 422, "invalid_request", "request validation failed", e.errors());
  });
  // _http_error_handler
  app.add_exception_handler<HttpError>([](Request& request, const HttpError& e) {
    // Statuses without a code of their own, such as 405, share "invalid_request"; the HTTP status
    // still tells them apart.
    const std::string code = e.status() == 401   ? "unauthorized"
                             : e.status() == 404 ? "not_found"
                             : e.status() == 415 ? "unsupported_media_type"
                                                 : "invalid_request";
    Response response = error_answer(request, e.status(), code, e.detail_text());
    // The envelope is a new response, so headers carried by the exception would be lost without
    // this copy.
    for (const auto& [name, value] : e.headers()) response.headers.set(name, value);
    return response;
  });
  // _unhandled_handler: outside the middleware, so no ids in the headers and no event line.
  app.set_unhandled_handler([](Request& request, std::exception_ptr) {
    // The exception itself is not used, so the answer tells nothing of the cause. The id is still
    // in request.state and goes into the body.
    auto error = serve::errors::internal_error();
    request.state["error_code"] = error.code();
    return brevane::net::json_response(error.envelope(_rid(request)), error.status_code());
  });
}

}  // namespace serve::api
