/*
 * Builds requests from a raw target and guards their bodies. make calls split_target once, so
 * path, query string, decoded pairs and authority come from the same text; a flag then decides
 * whether body() returns or throws.
 */
#include "brevane/net/wire/request.h"

#include "brevane/net/wire/http_error.h"

namespace brevane::net {

Request Request::make(std::string method, std::string_view target, Headers headers, std::string body) {
  Target parts = split_target(target);
  Request r;
  r.method = std::move(method);
  r.path = std::move(parts.path);
  r.query_string = std::move(parts.query_string);
  r.query = std::move(parts.query);
  r.target_authority = std::move(parts.authority);
  r.headers = std::move(headers);
  r.body_ = std::move(body);
  return r;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : query) {
    // The loop has no break, so a later duplicate overwrites: "k=1&k=2" gives "2". A blank "k="
    // gives an empty string; nullopt means the key is absent.
    if (key == name) found = value;
  }
  return found;
}

const std::string& Request::body() const {
  if (body_withheld_) throw HttpError(413);
  return body_;
}

void Request::set_body(std::string body) {
  body_ = std::move(body);
  body_withheld_ = false;
}

void Request::withhold_body() {
  body_.clear();
  // The flag keeps a withheld body distinct from an empty one until set_body clears it.
  body_withheld_ = true;
}

}  // namespace brevane::net
