/*
 * Takes the description generated from the App's route table and adds what only this service
 * knows. The verify-code body goes in first, because the later walk over the operations looks for
 * a request body to decide whether 422 applies. That walk derives each route's credentials from
 * the headers it declares, then its refusals from those credentials, its method and its inputs.
 * The error schema and the credential schemes that these entries refer to by name are added after
 * the walk.
 */
#include "serve/http/api_description.h"

#include "serve/http/api.h"

#include "brevane/net/app/openapi.h"
#include "serve/http/api_records.h"
#include "serve/http/route_support.h"

#include <set>
#include <string>

namespace serve::api {

namespace {

// Joined with a record's name to make a reference, so it has to match the place in the document
// where the schemas are stored.
constexpr const char* PREFIX = "#/components/schemas/";
// Serves both as the key under securitySchemes and in each route's security list; the two must
// agree for the requirement to resolve.
constexpr const char* KEY_SCHEME = "APIKeyHeader";
constexpr const char* ADMIN_SCHEME = "AdminTokenHeader";

// The body of POST /v1/verify-code: a VerifyCodeRequest as JSON, or a multipart upload.
ordered_json enumeration(const std::set<std::string>& names) {
  ordered_json list = ordered_json::array();
  for (const auto& name : names) list.push_back(name);
  return list;
}

void describe_verify_code_body(ordered_json& doc) {
  // A form field arrives as text, so include_csharp is a string here although the JSON record
  // declares a boolean.
  ordered_json text_field = {{"type", "string"}};
  ordered_json language = {{"type", "string"}, {"enum", enumeration(SUPPORTED_LANGUAGES())}, {"default", "python"}};
  ordered_json backend = {{"type", "string"}, {"enum", enumeration(SUPPORTED_VERIFY_BACKENDS())}, {"default", "auto"}};
  doc["paths"]["/v1/verify-code"]["post"]["requestBody"] = {
      {"content",
       {{"application/json", {{"schema", {{"$ref", std::string(PREFIX) + VERIFY_CODE_REQUEST.name()}}}}},
        {"multipart/form-data",
         {{"schema",
           {{"type", "object"},
            {"properties",
             {{"file", {{"type", "string"}, {"format", "binary"}}},
              {"language", language},
              {"backend", backend},
              {"include_csharp", text_field}}},
            {"required", {"file"}}}}}}}},
      {"required", true}};
  ordered_json schema = VERIFY_CODE_REQUEST.schema(PREFIX);
  // Texts to the record, which leaves the refusal of others to the handler; enumerations to a client.
  schema["properties"]["language"]["enum"] = std::move(language["enum"]);
  schema["properties"]["backend"]["enum"] = std::move(backend["enum"]);
  doc["components"]["schemas"][VERIFY_CODE_REQUEST.name()] = std::move(schema);
}

ordered_json security_schemes() {
  return {{KEY_SCHEME,
           {{"type", "apiKey"},
            {"in", "header"},
            {"name", API_KEY_HEADER},
            {"description", "Client key; required on every route but /healthz, /openapi.json and the "
                            "administrative routes when the service is started with ZURAZA_API_KEY."}}},
          {ADMIN_SCHEME,
           {{"type", "apiKey"},
            {"in", "header"},
            {"name", ADMIN_TOKEN_HEADER},
            {"description", "Administrator token; always required on the administrative routes: "
                            "ZURAZA_ADMIN_TOKEN, or the \"admin_token\" that the launcher publishes in its "
                            "services.json entries when none is set."}}}};
}

bool takes_header(const ordered_json& op, const char* name) {
  for (const auto& p : op.value("parameters", ordered_json::array())) {
    if (p.value("in", "") == "header" && p.value("name", "") == name) return true;
  }
  return false;
}

// Path parameters are plain texts and credential headers may be null: only a
// query parameter or a body can fail validation.
bool takes_checked_input(const ordered_json& op) {
  if (op.contains("requestBody")) return true;
  for (const auto& p : op.value("parameters", ordered_json::array())) {
    if (p.value("in", "") == "query") return true;
  }
  return false;
}

// An admin route always needs the admin token; a keyed route needs the key
// only when the service has one (`{}`: a service started without needs none).
ordered_json security_of(const ordered_json& op) {
  // The admin header is tested first, so a route that declares both headers lists the admin token
  // alone.
  if (takes_header(op, ADMIN_TOKEN_HEADER)) return ordered_json::array({{{ADMIN_SCHEME, ordered_json::array()}}});
  if (takes_header(op, API_KEY_HEADER)) {
    // The entries are alternatives: meeting one is enough, and the empty object is met without a
    // credential.
    return ordered_json::array({{{KEY_SCHEME, ordered_json::array()}}, ordered_json::object()});
  }
  return ordered_json::array();
}

void add_refusal(ordered_json& responses, int status, const char* description) {
  brevane::net::add_response(responses, status, description, std::string(PREFIX) + ERROR_ENVELOPE.name());
}

void describe_access(const std::string& method, ordered_json& op) {
  op["security"] = security_of(op);
  // Taken after security is stored: ordered_json keeps an object's members in a vector, so
  // inserting another key into op later could leave this reference dangling.
  ordered_json& responses = op["responses"];
  if (!op["security"].empty()) add_refusal(responses, 401, "Missing or wrong credential");
  // Listed on each operation whatever loopback_only says, since the description is built from the
  // App and the mount alone.
  add_refusal(responses, 403, "Host or Origin is not a loopback name");
  // For example, a POST that declares the admin header but has no body or query parameter gets
  // 401, 403, 413 and 415, and no 422.
  if (method == "post") {
    add_refusal(responses, 413, "Request body too large");
    add_refusal(responses, 415, "Body is neither JSON nor, where the route takes an upload, a multipart form");
  }
  if (takes_checked_input(op)) add_refusal(responses, 422, "Request validation failed");
}

}  // namespace

ordered_json api_description(const brevane::net::App& app, const std::string& root_path) {
  ordered_json doc = brevane::net::openapi_description(app);
  describe_verify_code_body(doc);
  for (auto& [path, operations] : doc["paths"].items()) {
    for (auto& [method, op] : operations.items()) describe_access(method, op);
  }
  doc["components"]["schemas"][ERROR_ENVELOPE.name()] = ERROR_ENVELOPE.schema(PREFIX);
  doc["components"]["securitySchemes"] = security_schemes();
  doc["servers"] = brevane::net::openapi_servers(root_path);
  return doc;
}

}  // namespace serve::api
