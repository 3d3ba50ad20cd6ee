// The route table of one App: routes and mounted Apps in declaration order,
// path templates, and the match that decides between a route, a mount, a
// wrong method (405) and an unknown path (404).
//
// Templates are made of "/"-separated segments; a segment "{name}" matches
// one non-empty path segment, a last segment "{name:path}" the whole rest of
// the path, slashes included. The first full match wins; a path that only
// matches routes of other methods is a wrong method.
// Built before serving, read-only afterwards; safe to match from many threads.
#pragma once

#include "brevane/net/app/route.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevane::net {

class App;

class PathTemplate {
 public:
  // Throws std::invalid_argument for a template that does not start with
  // "/", has a placeholder inside a segment or a ":path" placeholder before
  // the last segment.
  explicit PathTemplate(std::string text);

  const std::string& text() const { return text_; }
  std::vector<std::string> param_names() const;
  // The placeholder values when `path` matches.
  std::optional<std::vector<std::pair<std::string, std::string>>> match(std::string_view path) const;

 private:
  struct Segment {
    std::string literal;
    std::string param;  // empty for a literal segment
    bool rest = false;
  };
  std::string text_;
  std::vector<Segment> segments_;
};

struct RouteEntry {
  std::string method;
  PathTemplate path;
  Handler handler;
  RouteSpec spec;
};

struct MountEntry {
  std::string prefix;  // e.g. "/ctx": matches "/ctx/" and everything below it
  const App* app;
};

struct RouteMatch {
  enum class Kind { route, mount, method_not_allowed, not_found };
  Kind kind = Kind::not_found;
  const RouteEntry* route = nullptr;
  const MountEntry* mount = nullptr;
  std::vector<std::pair<std::string, std::string>> path_values;
  std::vector<std::string> allowed_methods;  // for method_not_allowed, in table order
};

class Router {
 public:
  void add_route(RouteEntry entry);
  void add_mount(MountEntry entry);

  RouteMatch match(std::string_view method, std::string_view path) const;
  // The routes in declaration order (mounts left out).
  std::vector<const RouteEntry*> routes() const;

 private:
  struct Entry {
    std::optional<RouteEntry> route;
    std::optional<MountEntry> mount;
  };
  std::vector<Entry> entries_;
};

}  // namespace brevane::net
