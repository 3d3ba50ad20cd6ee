/*
 * Carries a request through guarded, run_middleware and handle_exceptions to an innermost
 * function, which either routes it or throws a given error. Routing strips root_path from the
 * path, then hands the request to a mounted App or to run_route, which gathers parameter and body
 * errors before it lets the handler run. The layers share one Request and change it on the way: a
 * mount lengthens root_path for the length of the nested call, and run_route stores the validated
 * values. The blocking query repeats the same matching without a Request.
 */
#include "brevane/net/app/app.h"

#include "brevane/text/ascii.h"
#include "brevane/net/wire/json_body.h"

#include <algorithm>
#include <iostream>

namespace brevane::net {

namespace {

const char* location_name(ParamLocation location) {
  switch (location) {
    case ParamLocation::path: return "path";
    case ParamLocation::query: return "query";
    case ParamLocation::header: return "header";
  }
  // Reached only by a value outside the enumerators; the return keeps the function from running
  // off its end.
  return "query";
}

// An exception_ptr cannot be inspected directly, so the exception is thrown again and caught by
// type.
std::string describe(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-standard exception";
  }
}

// Restores the request's mount prefix when a mounted App returns.
class RootPathScope {
 public:
  // The old value is saved before the body appends. Nested mounts add up: from an empty root, "/a"
  // and then "/b" give "/a" and then "/a/b".
  RootPathScope(Request& request, const std::string& prefix) : request_(request), saved_(request.root_path) {
    request_.root_path += prefix;
  }
  // Runs on a throw too, so the outer App's middleware finds its own root_path again after the
  // nested call.
  ~RootPathScope() { request_.root_path = std::move(saved_); }
  RootPathScope(const RootPathScope&) = delete;
  RootPathScope& operator=(const RootPathScope&) = delete;

 private:
  Request& request_;
  std::string saved_;
};

// The media type of a Content-Type value: before any ";", blanks stripped, lower-cased.
std::string media_type(const std::optional<std::string>& content_type) {
  const std::string value = content_type.value_or("");
  // "Application/JSON; charset=utf-8" becomes "application/json". Without a ";" find returns npos
  // and substr keeps the whole value; a missing header ends up as an empty type.
  return brevane::text::ascii_lower(brevane::text::ascii_strip(std::string_view(value).substr(0, value.find(';'))));
}

void check_body_type(const RouteSpec& spec, const Request& request) {
  if (request.method != "POST") return;
  const std::string type = media_type(request.header("content-type"));
  if (type == "application/json" || (spec.takes_upload && type == "multipart/form-data")) return;
  const std::string accepted = spec.takes_upload ? "application/json or multipart/form-data" : "application/json";
  const std::string sent = type.empty() ? "no Content-Type" : "unsupported Content-Type '" + type + "'";
  throw HandlerError(415, sent + ": this route takes " + accepted);
}

// An empty result means that the exception is of neither built-in type; handle_exceptions then
// throws it onwards.
std::optional<Response> builtin_handler(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const HttpError& e) {
    Response r = json_response({{"detail", e.detail()}}, e.status());
    for (const auto& [name, value] : e.headers()) r.headers.set(name, value);
    return r;
  } catch (const RequestValidationError& e) {
    return json_response({{"detail", e.errors()}}, 422);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

App::App(std::string title, std::string version) : title_(std::move(title)), version_(std::move(version)) {}

void App::route(std::string method, std::string path, Handler handler, RouteSpec spec) {
  PathTemplate tmpl(std::move(path));
  for (const std::string& name : tmpl.param_names()) {
    bool declared = std::any_of(spec.params.begin(), spec.params.end(), [&](const Param& p) {
      return p.location == ParamLocation::path && p.field.key() == name;
    });
    // run_route fills params only from the spec's list, so a template parameter missing there
    // would never reach the handler.
    if (!declared) spec.params.push_back(path_param(name));
  }
  // Groups the parameters by location, in enumerator order, and keeps the declared order within a
  // group. run_route walks this list, so the order also decides how validation errors are listed.
  std::stable_sort(spec.params.begin(), spec.params.end(),
                   [](const Param& a, const Param& b) { return a.location < b.location; });
  router_.add_route(RouteEntry{std::move(method), std::move(tmpl), std::move(handler), std::move(spec)});
}

void App::get(std::string path, Handler handler, RouteSpec spec) {
  route("GET", std::move(path), std::move(handler), std::move(spec));
}

void App::post(std::string path, Handler handler, RouteSpec spec) {
  route("POST", std::move(path), std::move(handler), std::move(spec));
}

void App::mount(std::string prefix, const App& app) { router_.add_mount(MountEntry{std::move(prefix), &app}); }

void App::add_middleware(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void App::set_unhandled_handler(UnhandledHandler handler) { unhandled_ = std::move(handler); }

void App::add_startup_hook(std::function<void()> hook) { startup_hooks_.push_back(std::move(hook)); }

void App::startup() const {
  // A hook that throws keeps the later ones from running.
  for (const auto& hook : startup_hooks_) hook();
}

Response App::handle(Request& request) const {
  return guarded(request, [this](Request& r) { return dispatch(r); });
}

Response App::handle_failure(Request& request, const HttpError& error) const {
  // Throwing in place of dispatch skips routing but keeps the layers around it. The thrown copy
  // has the static type HttpError, and handlers are matched against that.
  return guarded(request, [&error](Request&) -> Response { throw error; });
}

bool App::blocking(std::string_view method, std::string_view path) const { return blocking_below(method, path, ""); }

bool App::blocking_below(std::string_view method, std::string_view path, const std::string& root) const {
  std::string_view local = path;
  if (local.substr(0, root.size()) == root) local.remove_prefix(root.size());
  RouteMatch m = match(method, local);
  // The full path is passed down and the root grows instead, as root_path does in dispatch. For
  // "/ctx/healthz", the App mounted at "/ctx" gets that root, strips it and matches "/healthz".
  if (m.kind == RouteMatch::Kind::mount) return m.mount->app->blocking_below(method, path, root + m.mount->prefix);
  return m.kind == RouteMatch::Kind::route && m.route->spec.blocking;
}

Response App::guarded(Request& request, const Innermost& innermost) const {
  try {
    return run_middleware(0, request, innermost);
  } catch (...) {
    std::exception_ptr ep = std::current_exception();
    std::cerr << title_ << ": unhandled failure in " << request.method << " " << request.path << ": "
              << describe(ep) << std::endl;
    if (unhandled_) {
      try {
        // This answer is made outside run_middleware, so this App's middleware does not see it. If
        // the handler throws, the plain 500 below is sent.
        return unhandled_(request, ep);
      } catch (...) {
        std::cerr << title_ << ": unhandled-failure handler failed: " << describe(std::current_exception())
                  << std::endl;
      }
    }
    return text_response("Internal Server Error", 500);
  }
}

Response App::run_middleware(std::size_t index, Request& request, const Innermost& innermost) const {
  // With two middleware, indexes 0 and 1 call them and index 2 reaches the exception handlers.
  // Rendered errors therefore return through the middleware like ordinary answers.
  if (index == middleware_.size()) return handle_exceptions(request, innermost);
  // `next` refers to `innermost` by reference, so a middleware may call it only during its own
  // call and must not keep a copy. One that does not call it answers in place of the route.
  Next next = [this, index, &innermost](Request& r) { return run_middleware(index + 1, r, innermost); };
  return middleware_[index](request, next);
}

Response App::handle_exceptions(Request& request, const Innermost& innermost) const {
  try {
    return innermost(request);
  } catch (...) {
    std::exception_ptr ep = std::current_exception();
    // The first handler to return a response wins, so a handler for a derived type must be added
    // before one for its base.
    for (const auto& handler : exception_handlers_) {
      if (auto response = handler(request, ep)) return std::move(*response);
    }
    if (auto response = builtin_handler(ep)) return std::move(*response);
    // The exceptions caught inside the handlers are finished by now, so this rethrows the one from
    // `innermost`.
    throw;
  }
}

RouteMatch App::match(std::string_view method, std::string_view local_path) const {
  RouteMatch m = router_.match(method, local_path);
  // A mount that takes the GET counts as a match too. If GET finds nothing either, the first
  // result is kept, with its allowed methods.
  if (method == "HEAD" && (m.kind == RouteMatch::Kind::method_not_allowed || m.kind == RouteMatch::Kind::not_found)) {
    RouteMatch as_get = router_.match("GET", local_path);
    if (as_get.kind == RouteMatch::Kind::route || as_get.kind == RouteMatch::Kind::mount) return as_get;
  }
  return m;
}

Response App::dispatch(Request& request) const {
  std::string_view local = request.path;
  if (local.substr(0, request.root_path.size()) == request.root_path) local.remove_prefix(request.root_path.size());
  RouteMatch m = match(request.method, local);
  switch (m.kind) {
    case RouteMatch::Kind::mount: {
      RootPathScope scope(request, m.mount->prefix);
      // The mounted App's own guard answers its failures, so they arrive here as a response and
      // this App's exception handlers do not run for them.
      return m.mount->app->handle(request);
    }
    case RouteMatch::Kind::route:
      return run_route(*m.route, m.path_values, request);
    case RouteMatch::Kind::method_not_allowed: {
      std::string allow;
      for (const std::string& method : m.allowed_methods) allow += (allow.empty() ? "" : ", ") + method;
      throw HttpError(405, std::string(reason_phrase(405)), Headers{{"Allow", allow}});
    }
    case RouteMatch::Kind::not_found:
      break;
  }
  throw HttpError(404);
}

Response App::run_route(const RouteEntry& route, const std::vector<std::pair<std::string, std::string>>& path_values,
                        Request& request) const {
  // Comes before validation, so a wrong body type is reported alone, without parameter errors.
  if (json_bodies_only_) check_body_type(route.spec, request);
  ordered_json errors = ordered_json::array();
  ordered_json params = ordered_json::object();
  for (const Param& p : route.spec.params) {
    const std::string& key = p.field.key();
    std::optional<std::string> raw;
    switch (p.location) {
      case ParamLocation::path:
        for (const auto& [name, value] : path_values) {
          if (name == key) raw = value;
        }
        break;
      case ParamLocation::query:
        raw = request.query_value(key);
        break;
      case ParamLocation::header:
        raw = request.header(key);
        break;
    }
    // Header names ignore case, so errors show them in lower case, while params keeps the declared
    // spelling: "X-Token" is reported as "x-token" but stored as "X-Token".
    const std::string name = p.location == ParamLocation::header ? brevane::text::ascii_lower(key) : key;
    ordered_json loc = {location_name(p.location), name};
    // Only an absent value counts as missing; an empty string goes on to validate.
    if (!raw) {
      if (p.field.required) {
        errors.push_back(validation_error("missing", loc, "Field required", nullptr));
      } else {
        // The default is stored as it is, without passing through validate.
        params[key] = p.field.default_value;
      }
      continue;
    }
    params[key] = p.field.type.validate(*raw, loc, errors);
  }

  // Stays null for a route without a body schema, whose body is not read here.
  ordered_json body_record;
  if (route.spec.body != nullptr) {
    const std::string& text = request.body();
    if (text.empty()) {
      errors.push_back(validation_error("missing", {"body"}, "Field required", nullptr));
    } else {
      try {
        body_record = route.spec.body->validate(parse_json_text(text), {"body"}, errors);
      } catch (const JsonTextError& e) {
        // Text that does not parse gives one error with its position in the location; field errors
        // are added by validate itself.
        errors.push_back(validation_error("json_invalid", {"body", e.position()}, "JSON decode error",
                                          ordered_json::object(), {{"error", e.reason()}}));
      }
    }
  }
  // Errors are reported together, and the request is changed only after this point.
  if (!errors.empty()) throw RequestValidationError(std::move(errors));

  request.params = std::move(params);
  request.body_record = std::move(body_record);
  HandlerResult result = route.handler(request);
  // A complete Response bypasses the response schema; only a plain body is serialized through it.
  if (result.is_response()) return std::move(result.response());
  if (route.spec.response != nullptr) return json_response(route.spec.response->serialize(result.body()));
  return json_response(result.body());
}

}  // namespace brevane::net
