// The published description of the context service (GET /openapi.json): the
// App's own route table plus what the table cannot say by itself: the
// verify-code body its handler reads itself, the credentials each route
// takes, the refusals every route can answer and the server it is served by
// (its mount, when it is served below one).
//
//   ordered_json doc = api_description(app, request.root_path);   // servers [{"url": "/ctx"}]
//   doc["paths"]["/v1/symbol/{name}"]["get"]["security"];  // [{"APIKeyHeader": []}, {}]
//
// Pure over the App's route table; safe from any thread.
#pragma once

#include "brevane/net/app/app.h"

#include <string>

namespace serve::api {

using ordered_json = nlohmann::ordered_json;

ordered_json api_description(const brevane::net::App& app, const std::string& root_path = "");

}  // namespace serve::api
