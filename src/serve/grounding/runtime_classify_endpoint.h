// What POST /v1/runtime/classify answers beneath its envelope: the
// classification of a runner result, enriched for a typed-wrapper attribute
// error with the failing interface's real members (from the live runner, else
// from the knowledge base) and the failing member's installed-build status.
//
//   auto answer = runtime_classify_answer(runner_result, verify::loaded_process_index(),
//                                         runner_access_from_settings());
//   answer["classification"]["class"]   // e.g. "kb_build_drift"
//   answer["summary"]                    // {"classified": true, "class": "kb_build_drift"}
//
// The route adds `ok`, `version` and `request_id` before these two keys,
// checks the API key and counts the call. Blocks for up to the introspection
// time-out when a runner is configured: run it on a worker thread. Only
// reads the index; safe from any number of threads.
#pragma once

#include "serve/graph/cast_groups.h"
#include "serve/grounding/runtime_classify.h"
#include "serve/index/index.h"

#include <optional>
#include <string>

namespace serve::runtime_classify {

// The live runner as the context service reaches it; an unset or empty URL
// means no runner.
struct RunnerAccess {
  std::optional<std::string> url;
  std::optional<std::string> token;
};

// RUNNER_URL and RUNNER_TOKEN of the service settings.
RunnerAccess runner_access_from_settings();

// How many knowledge-base member names stand in for the runner's list.
inline constexpr int KB_MEMBER_LIMIT = 40;

// The error text the endpoint names the failing interface from: the first
// of message, exec_error, check_error, traceback_tail that is set.
std::string endpoint_error_text(const Json& runner_result);

// {"classification": <payload>, "summary": {"classified", "class"}}.
// `runner_result` is the request's runner result in map form; `index` is
// the loaded API index or nullptr (then nothing is enriched). `coimpl`
// names the co-implementation map for the knowledge-base member list
// (nullptr: the process's, from the CAST_GROUPS setting).
Json runtime_classify_answer(const Json& runner_result, const verify::Index* index, const RunnerAccess& runner,
                             const graph_search::CoImplMap* coimpl = nullptr);

}  // namespace serve::runtime_classify
