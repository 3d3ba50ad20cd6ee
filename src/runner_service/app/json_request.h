// Request bodies the runner's handlers read themselves instead of through a
// route's body record (the run's JSON or form input, the introspection body):
// checked against a protocol record, every failure a 422 HandlerError whose
// detail is the validation error list or a one-line message.
//
//   ordered_json req = validated_json_object(request, protocol::INTROSPECT_REQUEST);
#pragma once

#include "brevane/net/wire/records.h"
#include "brevane/net/wire/request.h"

namespace runner_service::app {

// `input` as `record` reads it, located under "body".
brevane::net::ordered_json validated(const brevane::net::ordered_json& input, const brevane::net::Record& record);

// The request body as a JSON object that `record` reads; 422 "invalid JSON
// body: <reason>" or "JSON body must be an object" before validation.
brevane::net::ordered_json validated_json_object(const brevane::net::Request& request,
                                                 const brevane::net::Record& record);

}  // namespace runner_service::app
