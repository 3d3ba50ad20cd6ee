// What a route declares besides its method and path: its parameters, body
// and answer records, documented answers, and the handler's result type.
//
//   app.get("/v1/search", search, RouteSpec{
//       .name = "search",
//       .params = {query_param(field("q", text().min_length(1))),
//                  query_param(field("k", integer().ge(1).le(50)).with_default(8)),
//                  header_param(field("X-API-Key", text().or_null()).with_default(nullptr))},
//       .response = &SEARCH_RESPONSE,
//       .responses = {{200, {"API-symbol retrieval hits"}}, {503, {"", &ERROR_ENVELOPE}}}});
//
// The parameters and the body are validated before the handler runs; every
// failure of all of them together becomes one RequestValidationError.
#pragma once

#include "brevane/net/wire/records.h"
#include "brevane/net/wire/request.h"
#include "brevane/net/wire/response.h"

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brevane::net {

enum class ParamLocation { path, query, header };

// A parameter is a field read from one location under the field's key.
// Header names match without regard to case. Path placeholders a route does
// not declare are read as required text.
struct Param {
  ParamLocation location;
  Field field;
};

Param path_param(std::string name, ValueType type = types::text());
Param query_param(Field field);
Param header_param(Field field);

// One documented answer of a route (generated API description only).
struct ResponseDoc {
  std::string description{};
  const Record* record = nullptr;  // the body record, e.g. the error envelope
  ordered_json example{};          // an example body, or null
};

struct RouteSpec {
  std::string name{};         // the handler's name: operation id and summary
  std::string description{};  // operation description
  std::vector<Param> params{};
  const Record* body = nullptr;      // JSON body record, validated into Request::body_record
  const Record* response = nullptr;  // answer record that writes the handler's map
  std::vector<std::pair<int, ResponseDoc>> responses{};
  // The route takes a multipart/form-data upload besides a JSON body (a POST
  // of any other Content-Type is refused with 415).
  bool takes_upload = false;
  // The handler may block for long (a compile, an index build): a server runs
  // it on a worker thread instead of its connection loop.
  bool blocking = false;
};

// A handler returns either a JSON map, answered with status 200 (through the
// route's answer record when it names one), or a complete Response sent as it is.
class HandlerResult {
 public:
  HandlerResult(ordered_json body) : value_(std::move(body)) {}
  HandlerResult(Response response) : value_(std::move(response)) {}

  bool is_response() const { return std::holds_alternative<Response>(value_); }
  Response& response() { return std::get<Response>(value_); }
  ordered_json& body() { return std::get<ordered_json>(value_); }

 private:
  std::variant<ordered_json, Response> value_;
};

using Handler = std::function<HandlerResult(Request&)>;

}  // namespace brevane::net
