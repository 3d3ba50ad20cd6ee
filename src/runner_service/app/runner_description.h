// The published description of the live runner (GET /openapi.json, under
// /run in the combined server): the App's route table with its documented
// statuses, plus what the table cannot say by itself: the run and
// introspection bodies their handlers read themselves, the token each route
// takes, the refusals every route can answer, the runner error body and the
// server (the mount) it is served by.
//
//   ordered_json doc = runner_description(app, request.root_path);
//   doc["paths"]["/v1/run"]["post"]["security"];   // [{"RunnerTokenHeader": []}, {}]
//
// Pure over the App's route table; safe from any thread.
#pragma once

#include "brevane/net/app/app.h"

#include <string>

namespace runner_service::app {

brevane::net::ordered_json runner_description(const brevane::net::App& app, const std::string& root_path = "");

}  // namespace runner_service::app
