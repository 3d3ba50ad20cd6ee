/*
 * Turns the App's route table into the runner's OpenAPI document. runner_description() takes the
 * generated document, puts in the request bodies the table does not hold, runs describe_access()
 * over each operation to add its token and refusals, and then stores the schemas, security schemes
 * and server entry. The name constants tie the two halves together: a "$ref" or security entry
 * only resolves if a component is stored under the same name. The work is done on a local
 * document, so calls share no state here.
 */
#include "runner_service/app/runner_description.h"

#include "brevane/net/app/openapi.h"
#include "brevane/text/ascii.h"
#include "runner_service/app/security.h"
#include "runner_service/protocol/protocol.h"

namespace runner_service::app {
namespace {

using brevane::net::ordered_json;

constexpr const char* PREFIX = "#/components/schemas/";
constexpr const char* ERROR_SCHEMA = "RunnerError";
constexpr const char* VALIDATION_SCHEMA = "ValidationError";
constexpr const char* TOKEN_SCHEME = "RunnerTokenHeader";
constexpr const char* ADMIN_SCHEME = "AdminTokenHeader";

std::string ref(const char* name) { return std::string(PREFIX) + name; }

// Only refers to the record by name; runner_description() must also pass the record to
// add_record_schemas(), or the reference points at nothing.
ordered_json json_body(const brevane::net::Record& record) {
  return {{"schema", {{"$ref", std::string(PREFIX) + record.name()}}}};
}

// POST /v1/run: a RunRequest as JSON, or the script as a multipart upload.
ordered_json run_body() {
  // Multipart fields carry text, so even timeout_s is described as a string.
  const ordered_json text = {{"type", "string"}};
  return {{"content",
           {{"application/json", json_body(protocol::RUN_REQUEST)},
            {"multipart/form-data",
             {{"schema",
               {{"type", "object"},
                {"properties",
                 {{"file", {{"type", "string"}, {"format", "binary"}, {"description", "the script, UTF-8"}}},
                  {"setup", {{"type", "string"}, {"description", "a JSON list of setup step names"}}},
                  {"timeout_s", text},
                  {"risk", text},
                  {"return_mode", text},
                  {"job_id", text}}},
                {"required", {"file"}}}}}}}},
          {"required", true}};
}

ordered_json schemas() {
  const ordered_json text = {{"type", "string"}};
  return {{ERROR_SCHEMA,
           {{"type", "object"},
            {"description", "The runner's own error body"},
            {"properties",
             {{"ok", {{"type", "boolean"}, {"const", false}}},
              {"request_id", text},
              {"error",
               {{"type", "object"},
                {"properties",
                 {{"code",
                   {{"type", "string"},
                    {"enum", {"unauthorized", "runner_busy", "payload_too_large", "invalid_request",
                              "zuraza_unavailable", "internal_error"}}}},
                  {"message", text}}},
                {"required", {"code", "message"}}}},
              {"summary", {{"type", "object"}}}}},
            {"required", {"ok", "request_id", "error", "summary"}}}},
          {VALIDATION_SCHEMA,
           {{"type", "object"},
            {"description", "A body that failed validation: the list of failures"},
            {"properties", {{"detail", {{"type", "array"}, {"items", {{"type", "object"}}}}}}},
            {"required", {"detail"}}}}};
}

ordered_json security_schemes() {
  return {{TOKEN_SCHEME,
           {{"type", "apiKey"},
            {"in", "header"},
            {"name", "X-Runner-Token"},
            {"description", "Runner token; required on every route but /healthz, /openapi.json and the "
                            "administrative routes: ZURAZA_RUNNER_TOKEN, or the \"token\" that the runner "
                            "publishes in its services.json entries when none is set."}}},
          {ADMIN_SCHEME,
           {{"type", "apiKey"},
            {"in", "header"},
            {"name", "X-Admin-Token"},
            {"description", "Administrator token; always required on the administrative routes: "
                            "ZURAZA_ADMIN_TOKEN, or the \"admin_token\" that the launcher publishes in its "
                            "services.json entries when none is set."}}}};
}

// Each guarded route takes one token, which the runner always has
// (configured or published in services.json).
ordered_json security_of(const std::string& method, const std::string& path) {
  // OpenAPI keys operations by lower-case method while guard_of() compares upper-case ones:
  // without the conversion "post" would match no case and the guarded routes would be described as
  // open.
  const Guard guard = guard_of(brevane::text::ascii_upper(method), path);
  // In OpenAPI an empty security list means that no credentials are needed; describe_access() also
  // takes it as the sign to leave out the 401.
  if (guard == Guard::none) return ordered_json::array();
  // The inner empty array is the scope list, which has no entries for an apiKey scheme.
  if (guard == Guard::admin) return ordered_json::array({{{ADMIN_SCHEME, ordered_json::array()}}});
  return ordered_json::array({{{TOKEN_SCHEME, ordered_json::array()}}});
}

void describe_access(const std::string& path, const std::string& method, ordered_json& op) {
  // Written before the reference below is taken: an ordered_json object keeps its members in a
  // vector, so adding a key later could move them and leave responses dangling.
  op["security"] = security_of(method, path);
  ordered_json& responses = op["responses"];
  const auto refuse = [&](int status, const char* description, const char* schema) {
    brevane::net::add_response(responses, status, description, ref(schema));
  };
  if (!op["security"].empty()) refuse(401, "Missing or wrong token", ERROR_SCHEMA);
  // Listed whether or not the service runs with loopback_only, since the description is built from
  // the route table and does not see the options.
  refuse(403, "Host or Origin is not a loopback name", ERROR_SCHEMA);
  // What follows concerns request bodies: get /v1/admin/state gains 401 and 403 and stops here,
  // while post /v1/run gains 401, 403, 413, 415 and 422.
  if (method != "post") return;
  refuse(413, "Request body too large", ERROR_SCHEMA);
  refuse(415, "Body is neither JSON nor, where the route takes an upload, a multipart form", ERROR_SCHEMA);
  // Setup and reset bodies are checked by the HTTP layer, run and introspection bodies by their handlers.
  if (path == "/v1/run" || path == "/v1/introspect") {
    refuse(422, "Request validation failed", ERROR_SCHEMA);
  } else if (op.contains("requestBody")) {
    // The administrative POST routes declare no body and so get no 422.
    refuse(422, "Request validation failed", VALIDATION_SCHEMA);
  }
}

}  // namespace

ordered_json runner_description(const brevane::net::App& app, const std::string& root_path) {
  ordered_json doc = brevane::net::openapi_description(app);
  // operator[] creates missing keys, so a path spelled differently from add_routes() would
  // silently publish a route that does not exist.
  doc["paths"]["/v1/run"]["post"]["requestBody"] = run_body();
  doc["paths"]["/v1/introspect"]["post"]["requestBody"] = {
      {"content", {{"application/json", json_body(protocol::INTROSPECT_REQUEST)}}}, {"required", true}};
  brevane::net::add_record_schemas(doc, {&protocol::RUN_REQUEST, &protocol::INTROSPECT_REQUEST}, PREFIX);
  for (auto& [path, operations] : doc["paths"].items()) {
    for (auto& [method, op] : operations.items()) describe_access(path, method, op);
  }
  // Kept in a named variable because items() only refers to its object; calling it on the
  // temporary could leave the loop with a dangling reference.
  const ordered_json own_schemas = schemas();
  for (const auto& [name, schema] : own_schemas.items()) doc["components"]["schemas"][name] = schema;
  doc["components"]["securitySchemes"] = security_schemes();
  doc["servers"] = brevane::net::openapi_servers(root_path);
  return doc;
}

}  // namespace runner_service::app
