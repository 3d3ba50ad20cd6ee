/*
 * Parses path templates into segments when routes are declared, so matching only has to compare
 * piece by piece. Router keeps routes and mounts in one vector because their relative order
 * decides who answers. Its match scans from the front, returns at the first entry that fits, and
 * remembers the methods of routes where only the path fits, which tells 405 from 404. The results
 * point into that vector, so adding an entry can leave earlier results dangling.
 */
#include "brevane/net/app/router.h"

#include <algorithm>
#include <stdexcept>

namespace brevane::net {

Param path_param(std::string name, ValueType type) { return {ParamLocation::path, field(std::move(name), std::move(type))}; }
Param query_param(Field f) { return {ParamLocation::query, std::move(f)}; }
Param header_param(Field f) { return {ParamLocation::header, std::move(f)}; }

PathTemplate::PathTemplate(std::string text) : text_(std::move(text)) {
  if (text_.empty() || text_.front() != '/') throw std::invalid_argument("path template must start with '/': " + text_);
  // Without the leading slash, "/" becomes a single empty literal and "/a/" becomes "a" plus an
  // empty literal. A trailing slash is therefore significant.
  std::string_view rest = std::string_view(text_).substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    Segment segment;
    if (!piece.empty() && piece.front() == '{') {
      // A lone "{" fails here too, so the piece has at least two characters when the braces are
      // cut off.
      if (piece.back() != '}') throw std::invalid_argument("placeholder must fill its segment: " + text_);
      std::string_view inner = piece.substr(1, piece.size() - 2);
      std::size_t colon = inner.find(':');
      // When there is no colon, npos as the length takes the whole inner text as the name.
      segment.param = std::string(inner.substr(0, colon));
      if (colon != std::string_view::npos) {
        if (inner.substr(colon + 1) != "path") throw std::invalid_argument("unknown placeholder kind: " + text_);
        if (slash != std::string_view::npos) throw std::invalid_argument("':path' must be the last segment: " + text_);
        segment.rest = true;
      }
      // Catches "{}" and "{:path}". An empty name must not get through, because match takes an
      // empty param to mean a literal segment.
      if (segment.param.empty()) throw std::invalid_argument("placeholder without a name: " + text_);
    } else {
      if (piece.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("placeholder must fill its segment: " + text_);
      }
      segment.literal = std::string(piece);
    }
    segments_.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
}

std::vector<std::string> PathTemplate::param_names() const {
  std::vector<std::string> names;
  for (const Segment& s : segments_) {
    if (!s.param.empty()) names.push_back(s.param);
  }
  return names;
}

std::optional<std::vector<std::pair<std::string, std::string>>> PathTemplate::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string_view rest = path.substr(1);
  std::vector<std::pair<std::string, std::string>> values;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    // The rest may be empty: "/files/{p:path}" matches "/files/" with p as "". It does not match
    // "/files", which fails the slash test one segment earlier.
    if (s.rest) {
      values.emplace_back(s.param, std::string(rest));
      return values;
    }
    bool last = i + 1 == segments_.size();
    std::size_t slash = rest.find('/');
    // The last segment must have no slash after it and every earlier one must have one, so the
    // segment counts agree. For "/a/{x}" the path "/a/b/c" fails at "b".
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    std::string_view piece = rest.substr(0, slash);
    if (s.param.empty()) {
      if (piece != s.literal) return std::nullopt;
    } else {
      if (piece.empty()) return std::nullopt;
      values.emplace_back(s.param, std::string(piece));
    }
    if (!last) rest = rest.substr(slash + 1);
  }
  return values;
}

// Exactly one of the two optionals is set in each entry. match relies on this when it reads
// e.route after ruling out a mount.
void Router::add_route(RouteEntry entry) { entries_.push_back({std::move(entry), std::nullopt}); }

void Router::add_mount(MountEntry entry) {
  // match looks for the slash after the prefix itself, so a prefix ending in one would need two in
  // the path. This also refuses "/" as a prefix.
  if (entry.prefix.empty() || entry.prefix.front() != '/' || entry.prefix.back() == '/') {
    throw std::invalid_argument("mount prefix must start with '/' and not end with it: " + entry.prefix);
  }
  entries_.push_back({std::nullopt, std::move(entry)});
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch result;
  for (const Entry& e : entries_) {
    if (e.mount) {
      const std::string& prefix = e.mount->prefix;
      // The size test comes first so that indexing just past the prefix stays in range. A mount at
      // "/ctx" takes "/ctx/" and "/ctx/a" but neither "/ctx" nor "/ctxa".
      if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix && path[prefix.size()] == '/') {
        // A mount claims the path whatever the method, and the fresh result drops any methods
        // gathered from earlier routes.
        RouteMatch m;
        m.kind = RouteMatch::Kind::mount;
        m.mount = &*e.mount;
        return m;
      }
      continue;
    }
    auto values = e.route->path.match(path);
    if (!values) continue;
    if (e.route->method == method) {
      RouteMatch m;
      m.kind = RouteMatch::Kind::route;
      m.route = &*e.route;
      m.path_values = std::move(*values);
      return m;
    }
    // The scan goes on after a wrong method, since a later route may have the right one. Several
    // templates can fit one path, so each method is listed once.
    if (std::find(result.allowed_methods.begin(), result.allowed_methods.end(), e.route->method) ==
        result.allowed_methods.end()) {
      result.allowed_methods.push_back(e.route->method);
    }
  }
  result.kind = result.allowed_methods.empty() ? RouteMatch::Kind::not_found : RouteMatch::Kind::method_not_allowed;
  return result;
}

std::vector<const RouteEntry*> Router::routes() const {
  std::vector<const RouteEntry*> out;
  for (const Entry& e : entries_) {
    if (e.route) out.push_back(&*e.route);
  }
  return out;
}

}  // namespace brevane::net
