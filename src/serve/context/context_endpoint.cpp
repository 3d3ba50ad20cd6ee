/*
 * Turns one context request into a single JSON answer. context_answer first settles on a
 * retriever, then builds the payload with that same retriever, then extends the payload's text
 * with the retrieved symbols and the GOST sections, and only then copies the text into the answer.
 * The text grows in place through these steps, so their order fixes the order of its sections.
 * Standard exceptions from retrieval and the GOST lookups end up as fields of the answer, while
 * those from the payload step leave the function.
 */
#include "serve/context/context_endpoint.h"

#include "brevane/process/process_manager.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"
#include "serve/context/context_payload.h"
#include "serve/foundation/config.h"
#include "serve/foundation/errors.h"
#include "serve/gost/gost_kb.h"
#include "serve/gost/gost_text.h"
#include "serve/index/kb_file.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>

namespace serve::api {
namespace {

using serve::semantic_search::Hit;

// What the retrieval step produced, and the backend that produced it.
struct Retrieval {
  // Starts as the requested name and changes only once the fallback has answered a query.
  std::string backend;
  std::vector<Hit> hits;
  ordered_json error = nullptr;
  // Stays null unless the fallback answered in place of the requested backend, so error and
  // degraded are never both set.
  ordered_json degraded = nullptr;
  std::shared_ptr<const Retriever> used;  // null: no backend could be had
};

// Turns a null from the source into an exception, so that retrieve treats it like a backend that
// throws.
std::shared_ptr<const Retriever> obtain(const RetrieverSource& source, const std::string& kind,
                                        const std::string& model) {
  auto retriever = source(kind, model);
  if (!retriever) throw std::runtime_error("no retriever for " + kind);
  return retriever;
}

std::string described(const std::exception& error) { return failure_type_name(error) + ": " + error.what(); }

// Tries the requested backend, then bm25 once; a failed query leads to the fallback just as a
// failed build does. With hits wanted and "hybrid" failing, a working bm25 sets backend to "bm25"
// and puts the first failure in degraded. If bm25 fails too, backend stays "hybrid", hits are
// empty and error names both failures.
Retrieval retrieve(const ContextRequest& request, const RetrieverSource& source) {
  Retrieval out;
  const auto& requested = request.retrieval_backend;
  out.backend = requested;
  try {
    out.used = obtain(source, requested, request.model);
    if (request.include_retrieval) out.hits = out.used->query(request.query, request.k);
    return out;
  } catch (const std::exception& first) {
    // obtain may have succeeded before the query threw, so the retriever is dropped here to keep a
    // failing one out of the semantic section.
    out.used = nullptr;
    // When bm25 itself was requested there is no further backend to try, so the failure is final.
    if (requested == FALLBACK_BACKEND) {
      if (request.include_retrieval) out.error = {{"error", failure_type_name(first)}, {"message", first.what()}};
      return out;
    }
    try {
      out.used = obtain(source, FALLBACK_BACKEND, request.model);
      if (!request.include_retrieval) return out;  // only the semantic section needs it
      out.hits = out.used->query(request.query, request.k);
      out.backend = FALLBACK_BACKEND;
      out.degraded = {{"requested_backend", requested},
                      {"fallback_backend", FALLBACK_BACKEND},
                      {"warning", requested + " unavailable (" + described(first) + "); fell back to bm25."}};
    } catch (const std::exception& second) {
      out.used = nullptr;
      out.hits.clear();
      if (request.include_retrieval) {
        out.error = {{"error", failure_type_name(second)},
                     {"message", requested + " unavailable (" + described(first) + "); bm25 fallback failed: " +
                                     second.what()}};
      }
    }
  }
  return out;
}

// Starts from an explicit array, so an empty vector becomes [] and not null.
ordered_json list_of(std::vector<ordered_json> items) {
  ordered_json list = ordered_json::array();
  for (auto& item : items) list.push_back(std::move(item));
  return list;
}

// The GOST map; appends the GOST block and text excerpts to `text`.
ordered_json gost_context(const ContextRequest& request, std::string& text) {
  // Returned as it stands, with text untouched, when the catalogue is unavailable or the query has
  // no trigger.
  ordered_json gost = {{"enabled", false}, {"hits", ordered_json::array()}, {"warnings", ordered_json::array()}};
  try {
    const auto& catalog = serve::gost_kb::gost_kb();
    if (!catalog.available() || !catalog.has_trigger(request.query)) return gost;
    // The request's k can only lower the catalogue limits: k = 20 asks for 8 hits here and 6 for
    // the block below, k = 5 asks for 5 in both.
    auto hits = list_of(catalog.search(request.query, static_cast<int>(std::min(request.k, GOST_SEARCH_HITS)), true));
    ordered_json warnings = ordered_json::array();
    for (const auto& warning : catalog.obsolete_warnings(request.query)) warnings.push_back(warning.to_json());
    const auto block =
        serve::gost_kb::gost_context_for_task(request.query, static_cast<int>(std::min(request.k, GOST_BLOCK_HITS)));
    if (!block.empty()) text += "\n\nGOST grounding:\n" + block;
    // The number of excerpts is fixed and does not follow k.
    auto text_hits = list_of(serve::gost_text::gost_text_search(request.query, std::nullopt, GOST_TEXT_HITS, true));
    if (!text_hits.empty()) {
      text += "\n\nGOST text excerpts:\n";
      for (std::size_t i = 0; i < text_hits.size() && i < static_cast<std::size_t>(GOST_TEXT_HITS); ++i) {
        const auto& hit = text_hits[i];
        if (i) text += '\n';
        text += "- [" + serve::kb::plain_text(serve::kb::field(hit, "gost_id")) + " / " +
                serve::kb::plain_text(serve::kb::field(hit, "heading")) + "] " +
                serve::kb::plain_text(serve::kb::field(hit, "fragment"));
      }
    }
    // The lists are moved only here, after the loop above has finished reading text_hits.
    gost = {{"enabled", true}, {"hits", std::move(hits)}, {"warnings", std::move(warnings)},
            {"text_hits", std::move(text_hits)}};
  } catch (const std::exception& error) {
    gost = {{"enabled", false},
            {"hits", ordered_json::array()},
            {"warnings", ordered_json::array()},
            {"error", error.what()}};
  }
  return gost;
}

// Gives clients an array in every case: an absent, null or otherwise non-array value becomes [].
ordered_json list_or_empty(const ordered_json& payload, const char* key) {
  const auto& value = serve::kb::field(payload, key);
  return value.is_array() ? value : ordered_json::array();
}

}  // namespace

// A field of the wrong JSON type is treated like an absent one. A record {"k": 3, "model": null}
// sets k to 3 and leaves the default model; without a query the query stays empty.
ContextRequest ContextRequest::from_record(const ordered_json& record) {
  ContextRequest request;
  auto text = [&](const char* key, std::string& field) {
    if (const auto& value = serve::kb::field(record, key); value.is_string()) field = value.get<std::string>();
  };
  // The JSON library does not count 8.0 as an integer, so such a value leaves the default in
  // place.
  auto integer = [&](const char* key, std::int64_t& field) {
    if (const auto& value = serve::kb::field(record, key); value.is_number_integer()) field = value.get<std::int64_t>();
  };
  text("query", request.query);
  text("start", request.start);
  integer("k", request.k);
  integer("max_members", request.max_members);
  text("retrieval_backend", request.retrieval_backend);
  text("model", request.model);
  if (const auto& value = serve::kb::field(record, "include_retrieval"); value.is_boolean()) {
    request.include_retrieval = value.get<bool>();
  }
  return request;
}

// The first matching test wins, so an exception that fits several types gets the name of the
// earliest one. Anything unmatched, such as the runtime_error thrown by obtain, is a
// "RuntimeError".
std::string failure_type_name(const std::exception& error) {
  if (dynamic_cast<const serve::config::KnowledgeBaseNotFound*>(&error)) return "FileNotFoundError";
  if (dynamic_cast<const serve::kb::KnowledgeBaseFormatError*>(&error)) return "ValueError";
  if (dynamic_cast<const brevane::process_manager::TimeoutExpired*>(&error)) return "TimeoutError";
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // Comparing with std::errc tests the portable condition, so a platform's own code for a
    // missing file matches too; std::filesystem errors arrive here as system errors.
    return system->code() == std::errc::no_such_file_or_directory ? "FileNotFoundError" : "OSError";
  }
  if (dynamic_cast<const serve::errors::ApiError*>(&error)) return "ApiError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  return "RuntimeError";
}

ordered_json context_answer(const ContextRequest& request, const serve::verify::Index& ix,
                            const serve::graph_search::TransitionGraph& tg, const RetrieverSource& retriever,
                            const ContextSources& sources) {
  // Taken before retrieval, so the reported ms include the backend, the payload and the GOST
  // lookups.
  const auto started = std::chrono::steady_clock::now();
  Retrieval retrieval = retrieve(request, retriever);

  ContextSources with_retriever = sources;
  // The copy leaves the caller's sources unchanged. Assigning a null pointer still sets the
  // optional, which leaves the semantic section out; an unset optional would bring in the default
  // retriever instead.
  with_retriever.retriever = retrieval.used;
  const auto payload = serve::graph_search::search_context_payload(
      ix, tg, request.query, request.start, static_cast<int>(request.max_members), with_retriever);

  std::string text = serve::kb::text_field(payload, "context");
  ordered_json hits = ordered_json::array();
  for (const auto& hit : retrieval.hits) hits.push_back(hit.as_dict());
  if (!retrieval.hits.empty()) {
    text += "\n\nRetrieved API symbols:\n";
    for (std::size_t i = 0; i < retrieval.hits.size(); ++i) {
      const auto& hit = retrieval.hits[i];
      if (i) text += '\n';
      text += "  - [" + hit.kind + "] " + hit.symbol + ": " + hit.text;
    }
  }
  // Must run before the answer is built, because it appends to text and both "context" and
  // "feedback" copy it.
  auto gost = gost_context(request, text);

  // Read before hits is moved into the answer.
  const auto hit_count = hits.size();
  ordered_json answer = {
      {"query", request.query},
      {"start", request.start},
      {"context", text},
      {"feedback", text},
      {"paths_structured", list_or_empty(payload, "paths_structured")},
      {"recipes", list_or_empty(payload, "recipes")},
      {"primary_type", serve::kb::field(payload, "primary_type")},
      {"related_enums", list_or_empty(payload, "related_enums")},
      {"retrieval",
       {{"backend", retrieval.backend},
        {"model", request.model},
        {"hits", std::move(hits)},
        {"error", std::move(retrieval.error)},
        {"degraded", std::move(retrieval.degraded)}}},
      {"gost", std::move(gost)},
  };
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Counts code points, not bytes: a Cyrillic letter takes two bytes in UTF-8 but counts as one.
  answer["summary"] = {{"context_chars", brevane::text::code_point_length(text)},
                       {"hit_count", hit_count},
                       {"ms", brevane::text::round_to(ms, 1)}};
  return answer;
}

}  // namespace serve::api
