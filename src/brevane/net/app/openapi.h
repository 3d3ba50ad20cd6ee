// The machine-readable description (OpenAPI 3.1) of an App's own routes,
// generated from the same route table and record tables that validate
// requests, so the description cannot drift from the behaviour.
//
//   ordered_json doc = openapi_description(app);
//   doc["paths"]["/v1/search"]["get"]["parameters"]
//
// Mounted Apps are not included; describe each App on its own. A
// description served under a mount names the mount in `servers`:
//
//   doc["servers"] = openapi_servers(request.root_path);   // [{"url": "/ctx", ...}]
#pragma once

#include "brevane/net/app/app.h"

#include <string>
#include <vector>

namespace brevane::net {

ordered_json openapi_description(const App& app);

// The one server entry of a description served below `root_path` ("" for
// the origin itself): relative, so it holds whatever port the service took.
ordered_json openapi_servers(const std::string& root_path);

// Documents `status` with `description` and a JSON body of the schema
// `schema_ref`, unless the operation documents that status already.
void add_response(ordered_json& responses, int status, const std::string& description, const std::string& schema_ref);

// Puts each record of `records`, and every record they nest, under
// components/schemas as `ref_prefix` + name.
void add_record_schemas(ordered_json& doc, const std::vector<const Record*>& records, const std::string& ref_prefix);

}  // namespace brevane::net
