/*
 * Turns a request body into values checked against a record: validated_json_object parses the text
 * and insists on an object, then passes it to validated, which a caller with fields gathered
 * elsewhere can use directly.
 */
#include "runner_service/app/json_request.h"

#include "brevane/net/wire/http_error.h"
#include "brevane/net/wire/json_body.h"

namespace runner_service::app {

using brevane::net::HandlerError;
using brevane::net::ordered_json;

ordered_json validated(const ordered_json& input, const brevane::net::Record& record) {
  ordered_json errors = ordered_json::array();
  ordered_json out = record.validate(input, ordered_json::array({"body"}), errors);
  // The record collects its errors in the array, so one answer can report several bad fields.
  if (!errors.empty()) throw HandlerError(422, errors);
  return out;
}

ordered_json validated_json_object(const brevane::net::Request& request, const brevane::net::Record& record) {
  ordered_json body;
  try {
    body = brevane::net::parse_json_text(request.body());
  } catch (const brevane::net::JsonTextError& e) {
    throw HandlerError(422, "invalid JSON body: " + e.reason());
  }
  if (!body.is_object()) throw HandlerError(422, "JSON body must be an object");
  return validated(body, record);
}

}  // namespace runner_service::app
