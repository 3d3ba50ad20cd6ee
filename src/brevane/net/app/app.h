// An HTTP application: a route table, middleware, exception handlers,
// start-up hooks and mounted sub-applications, driven by the server, the
// in-process client or an App that mounts it.
//
//   App app("Calvenor API", "0.5.0");
//   app.add_middleware([](Request& req, const Next& next) { ...; return next(req); });
//   app.add_exception_handler<ApiError>([](Request& req, const ApiError& e) { ... });
//   app.set_unhandled_handler([](Request& req, std::exception_ptr) { ... });
//   app.get("/healthz", healthz, {.name = "healthz", .response = &HEALTH_RESPONSE});
//   combined.mount("/ctx", app);     // app sees the full path, "/ctx/healthz"
//
// Layers of handle(), outermost first:
//   1. the unhandled-failure guard: any exception that escapes everything
//      below becomes the unhandled handler's answer (default: 500 text
//      "Internal Server Error"); it is logged to standard error, and the
//      client never sees its text;
//   2. the middleware, first added outermost; a middleware that does not
//      catch lets an exception pass it untouched;
//   3. the exception handlers, tried in the order added, then the built-in
//      ones: HttpError -> {"detail": detail} with its status and headers,
//      RequestValidationError -> 422 {"detail": errors};
//   4. routing: a mounted App (its own layers 1-4; its start-up hooks are not
//      run by the mounting App), or a route: the body type check (when
//      required), parameter and body validation, the handler, and the
//      answer record. No match is HttpError 404; a path
//      known only for other methods is HttpError 405 with "Allow". HEAD is
//      routed as GET where no HEAD route matches (the server sends no body).
//
// Configure an App completely before serving it; afterwards handle() is safe
// to call from many threads at once, and handlers, middleware and hooks must
// be safe for that too. A mounted App must outlive the App that mounts it.
#pragma once

#include "brevane/net/wire/http_error.h"
#include "brevane/net/app/route.h"
#include "brevane/net/app/router.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::net {

using Next = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Next&)>;
using UnhandledHandler = std::function<Response(Request&, std::exception_ptr)>;

class App {
 public:
  App(std::string title, std::string version);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void route(std::string method, std::string path, Handler handler, RouteSpec spec = {});
  void get(std::string path, Handler handler, RouteSpec spec = {});
  void post(std::string path, Handler handler, RouteSpec spec = {});
  // Requests whose path lies below `prefix` ("/ctx" -> "/ctx/...") go to `app`.
  void mount(std::string prefix, const App& app);

  void add_middleware(Middleware middleware);

  // From now on a POST to one of this App's routes whose Content-Type is not
  // application/json (nor multipart/form-data where the route takes an
  // upload; a missing one included) is HandlerError 415, so that the
  // service answers it in its own error body. Browsers send other types
  // cross-origin without asking first.
  void require_json_bodies() { json_bodies_only_ = true; }

  // Renders exceptions of type E (and types derived from it) that reach
  // layer 3. The handler's own exceptions pass outwards.
  template <class E>
  void add_exception_handler(std::function<Response(Request&, const E&)> handler) {
    exception_handlers_.push_back(
        [handler = std::move(handler)](Request& req, const std::exception_ptr& ep) -> std::optional<Response> {
          try {
            std::rethrow_exception(ep);
          } catch (const E& e) {
            return handler(req, e);
          } catch (...) {
            return std::nullopt;
          }
        });
  }

  void set_unhandled_handler(UnhandledHandler handler);

  // Hooks that the server and the in-process client run, in order, before
  // the first request. A failing hook's exception passes to the caller.
  void add_startup_hook(std::function<void()> hook);
  void startup() const;

  // The answer to one request; never throws.
  Response handle(Request& request) const;
  // The answer the App gives when `error` is raised where its routes would
  // run (its middleware and error renderers apply): for requests the server
  // refuses itself. Never throws.
  Response handle_failure(Request& request, const HttpError& error) const;
  // Whether the route that `method` and `path` reach, mounts included, is
  // marked blocking; false when none matches.
  bool blocking(std::string_view method, std::string_view path) const;

  const std::string& title() const { return title_; }
  const std::string& version() const { return version_; }
  const Router& router() const { return router_; }

 private:
  using ExceptionHandler = std::function<std::optional<Response>(Request&, const std::exception_ptr&)>;

  using Innermost = std::function<Response(Request&)>;

  Response guarded(Request& request, const Innermost& innermost) const;
  Response run_middleware(std::size_t index, Request& request, const Innermost& innermost) const;
  Response handle_exceptions(Request& request, const Innermost& innermost) const;
  RouteMatch match(std::string_view method, std::string_view local_path) const;
  bool blocking_below(std::string_view method, std::string_view path, const std::string& root) const;
  Response dispatch(Request& request) const;
  Response run_route(const RouteEntry& route, const std::vector<std::pair<std::string, std::string>>& path_values,
                     Request& request) const;

  std::string title_;
  std::string version_;
  Router router_;
  std::vector<Middleware> middleware_;
  std::vector<ExceptionHandler> exception_handlers_;
  UnhandledHandler unhandled_;
  std::vector<std::function<void()>> startup_hooks_;
  bool json_bodies_only_ = false;
};

}  // namespace brevane::net
