// One HTTP request as every layer of an App sees it: the parsed target, the
// headers, the body, the values that route validation produced, and a state
// object that middleware, handlers and error handlers share.
//
//   auto req = Request::make("GET", "/v1/search?q=part&k=3");
//   req.query_value("q")    // "part"
//   req.params["k"]         // 3, after the route's parameters validated
//   req.state["request_id"] = "req_...";
//
// A Request belongs to the one thread that handles it; it is not synchronised.
#pragma once

#include "brevane/net/wire/headers.h"
#include "brevane/net/wire/url.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brevane::net {

using ordered_json = nlohmann::ordered_json;

class Request {
 public:
  // Splits and decodes `target` exactly as the server does.
  static Request make(std::string method, std::string_view target, Headers headers = {}, std::string body = {});

  std::string method;        // as received, e.g. "GET"
  std::string path;          // full percent-decoded path, mount prefixes included
  std::string query_string;  // raw, without "?"
  std::string target_authority;  // "host:port" of an absolute-form target, else empty
  QueryParams query;         // decoded, in order
  Headers headers;
  // The mount prefixes this request has passed, e.g. "/ctx"; routing inside
  // a mounted App matches `path` without it.
  std::string root_path;

  // The route's declared parameters by wire name, validated, defaults filled
  // (path placeholders included). Set just before the handler runs.
  ordered_json params = ordered_json::object();
  // The map form of the route's body record, when the route declares one.
  ordered_json body_record;
  // Per-request state shared by every layer (ids, event extras, error code).
  ordered_json state = ordered_json::object();

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // The last value given for that query key, as the services' framework reads it.
  std::optional<std::string> query_value(std::string_view name) const;

  // The body. The server withholds the body of a request that declares or
  // sends more than its body limit; reading it then throws HttpError 413.
  const std::string& body() const;
  bool body_withheld() const { return body_withheld_; }
  void set_body(std::string body);
  void withhold_body();

 private:
  std::string body_;
  bool body_withheld_ = false;
};

}  // namespace brevane::net
