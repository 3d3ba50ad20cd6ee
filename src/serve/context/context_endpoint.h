// What POST /v1/context answers beneath its envelope: the grounding context
// payload for the request's task, with retrieved API symbols from the
// request's retrieval backend (falling back to "bm25") and, for tasks about
// standards or drawings, GOST catalogue hits, warnings and text excerpts.
//
//   auto request = ContextRequest::from_record(req.body_record);
//   auto answer = context_answer(request, ix, tg, service_retriever);
//   answer["retrieval"]["backend"]   // "hybrid", or "bm25" after a fallback
//
// One retriever serves the whole request: the backend that answers the
// retrieval also feeds the block's semantic section. The route adds `ok`,
// `version` and `request_id` in front, checks the API key, counts the call
// and loads the graph. Retrieval and GOST failures are reported inside the
// answer; a failure of the payload propagates. Blocking; keeps no state;
// safe from any number of threads when `retriever` is.
#pragma once

#include "serve/context/context_sources.h"
#include "serve/graph/transition_graph.h"
#include "serve/index/index.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace serve::api {

using ordered_json = nlohmann::ordered_json;
using serve::graph_search::ContextSources;
using serve::semantic_search::Retriever;

// Defaults of the request body.
inline constexpr const char* DEFAULT_CONTEXT_BACKEND = "hybrid";
inline constexpr const char* DEFAULT_CONTEXT_MODEL = "embeddinggemma-300M";
inline constexpr const char* FALLBACK_BACKEND = "bm25";
// The catalogue search and the GOST block take at most this many hits.
inline constexpr std::int64_t GOST_SEARCH_HITS = 8;
inline constexpr std::int64_t GOST_BLOCK_HITS = 6;
inline constexpr int GOST_TEXT_HITS = 2;

struct ContextRequest {
  std::string query;
  std::string start = "IApplication";
  std::int64_t k = 8;
  std::int64_t max_members = 14;
  std::string retrieval_backend = DEFAULT_CONTEXT_BACKEND;
  std::string model = DEFAULT_CONTEXT_MODEL;
  bool include_retrieval = true;

  // From the validated map form of the request body (fields by name;
  // absent ones keep their defaults).
  static ContextRequest from_record(const ordered_json& record);
};

// A built retrieval backend for (kind, model), normally the service's
// retriever cache. Throws when the backend cannot be made or built.
using RetrieverSource = std::function<std::shared_ptr<const Retriever>(const std::string& kind, const std::string& model)>;

// The kind name a failure is reported under in the retrieval maps, in the
// names the service's other failure texts use ("ValueError" for a backend
// name that no backend accepts, "RuntimeError" for most others).
std::string failure_type_name(const std::exception& error);

// Keys, in order: query, start, context, feedback, paths_structured,
// recipes, primary_type, related_enums, retrieval, gost, summary.
// `sources` supplies everything but the retriever (tests, benchmarks).
ordered_json context_answer(const ContextRequest& request, const serve::verify::Index& ix,
                            const serve::graph_search::TransitionGraph& tg, const RetrieverSource& retriever,
                            const ContextSources& sources = {});

}  // namespace serve::api
