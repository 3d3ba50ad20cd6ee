// The machine-readable description (OpenAPI 3.1) of an App's own routes,
// generated from the same route table and record tables that validate
// requests, so the description cannot drift from the behaviour.
//
//   ordered_json doc = openapi_description(app);
//   doc["paths"]["/v1/search"]["get"]["parameters"]
//
// Mounted Apps are not included; describe each App on its own.
#pragma once

#include "brevane/net/app/app.h"

namespace brevane::net {

ordered_json openapi_description(const App& app);

}  // namespace brevane::net
