/*
 * Answers symbol searches and path questions as JSON, checking the key before other work. A search
 * queries the requested retriever, tries bm25 if that throws, and turns the hits into payloads,
 * either plain or with a verdict from the index. Signatures come from the same index, which is
 * asked for a member, then a type, then an enumeration. A path question takes its steps from the
 * transition graph and derives the text and the status from them.
 */
#include "serve/http/search_routes.h"

#include "brevane/text/unicode.h"
#include "serve/foundation/errors.h"
#include "serve/graph/path_step.h"
#include "serve/http/failure_kind.h"
#include "serve/http/safe_number.h"
#include "serve/http/symbol_routes.h"
#include "serve/index/kb_file.h"
#include "serve/index/signature.h"
#include "serve/index/verify.h"
#include "serve/retrieval/corpus.h"
#include "serve/retrieval/factory.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>

namespace serve::api {

namespace {

using serve::semantic_search::Hit;

void add_signature(const serve::verify::Index& index, ordered_json& payload) {
  const std::string symbol = payload["symbol"].is_string() ? payload["symbol"].get<std::string>() : "";
  const ordered_json signature = _signature_for_symbol(index, symbol);
  for (const auto& [key, value] : signature.items()) {
    // A value from the index replaces the hit's own entry of that name, such as kind; a null one
    // is skipped so it cannot wipe what the hit already had.
    if (!value.is_null()) payload[key] = value;
  }
}

ordered_json text_or_null(const serve::verify::Node& node, const char* key) {
  const ordered_json& value = serve::kb::field(node, key);
  return value.is_null() ? ordered_json(nullptr) : value;
}

std::string step_text(const ordered_json& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end() || it->is_null()) return "None";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

RetrieverPtr build_retriever(const std::string& kind, const std::string& model) {
  std::unique_ptr<serve::semantic_search::Retriever> retriever =
      serve::semantic_search::make_retriever(kind, model.empty() ? std::nullopt : std::optional<std::string>(model));
  // The corpus is loaded and built in before the pointer is handed out, so a failure throws here
  // and no log line claims a build.
  retriever->build(serve::semantic_search::load_corpus());
  std::cerr << "context service: built retrieval backend " << kind << " (" << model << ")" << std::endl;
  return RetrieverPtr(std::move(retriever));
}

ordered_json _signature_for_symbol(const serve::verify::Index& index, std::string_view symbol) {
  // The last dot splits the symbol: "A.B.C" asks for member "C" of "A.B". A dotted name that is no
  // member goes on to the type and enumeration lookups with its full text.
  if (const auto dot = symbol.rfind('.'); dot != std::string_view::npos) {
    const auto& nodes = index.member_nodes(symbol.substr(0, dot), symbol.substr(dot + 1));
    if (!nodes.empty()) {
      // Several nodes can share one member name; the first one stands for them.
      return {{"signature", serve::verify::_member_signature(nodes.front(), &index.enums())},
              {"kind", text_or_null(nodes.front(), "member_kind")},
              {"risk", text_or_null(nodes.front(), "risk")}};
    }
  }
  if (const auto* node = index.type_node(symbol)) {
    std::string name = serve::kb::text_field(*node, "name");
    if (name.empty()) name = std::string(symbol);
    std::string kind = serve::kb::text_field(*node, "kind");
    return {{"signature", name}, {"kind", kind.empty() ? "type" : kind}, {"risk", text_or_null(*node, "risk")}};
  }
  // The table is searched by the lower-case name, while the signature keeps the spelling the
  // caller gave.
  if (const auto* values = index.enums().find(brevane::text::lower(symbol)); values && !values->empty()) {
    return {{"signature", std::string(symbol)}, {"kind", "enum"}, {"risk", nullptr}};
  }
  return ordered_json::object();
}

ordered_json _hit_payloads(const std::vector<Hit>& hits, const serve::verify::Index* signatures_index) {
  ordered_json out = ordered_json::array();
  for (const Hit& hit : hits) {
    ordered_json payload = hit.as_dict();
    if (signatures_index != nullptr) add_signature(*signatures_index, payload);
    out.push_back(std::move(payload));
  }
  return out;
}

ordered_json _annotate_verified_hits(const serve::verify::Index& index, const std::vector<Hit>& hits,
                                     std::string_view invalid_policy, bool with_signatures) {
  std::vector<ordered_json> payloads;
  for (const Hit& hit : hits) {
    ordered_json payload = hit.as_dict();
    if (with_signatures) add_signature(index, payload);
    const std::string symbol = hit.symbol;
    const ordered_json res = serve::verify::verify_one(index, {.symbol = symbol}).to_json();
    const bool valid = res.value("valid", false);
    payload["compiler_valid"] = valid;
    // res is const, and operator[] on a const object needs the key to be there, so contains is
    // asked first. Suggestions are looked up for invalid hits and left empty for valid ones.
    payload["verification"] = {
        {"valid", valid},
        {"matched_as", res.contains("matched_as") ? res["matched_as"] : ordered_json(nullptr)},
        {"reason", res.contains("reason") ? res["reason"] : ordered_json(nullptr)},
        {"suggestions", valid ? ordered_json::array() : text_list(_symbol_suggestions(index, symbol, res))},
    };
    payloads.push_back(std::move(payload));
  }
  if (invalid_policy == "filter") {
    std::erase_if(payloads, [](const ordered_json& p) { return !p["compiler_valid"].get<bool>(); });
  } else if (invalid_policy == "demote") {
    // Invalid 0.9, valid 0.4, valid 0.7 becomes valid 0.7, valid 0.4, invalid 0.9. The sort is
    // stable, so hits with equal verdict and score stay in retrieval order.
    std::stable_sort(payloads.begin(), payloads.end(), [](const ordered_json& a, const ordered_json& b) {
      const bool a_invalid = !a["compiler_valid"].get<bool>();
      const bool b_invalid = !b["compiler_valid"].get<bool>();
      if (a_invalid != b_invalid) return !a_invalid;
      return _safe_float(a.value("score", ordered_json(nullptr))) > _safe_float(b.value("score", ordered_json(nullptr)));
    });
  }
  ordered_json out = ordered_json::array();
  for (auto& p : payloads) out.push_back(std::move(p));
  return out;
}

std::string _path_text(const ordered_json& steps, bool same_type, std::string_view target) {
  if (steps.empty()) {
    if (same_type) return "(already the right type)";
    return "no path to " + (target.empty() ? std::string("target") : std::string(target));
  }
  std::string text;
  for (const auto& step : steps) {
    if (!text.empty()) text += " => ";
    // A step without a kind compares unequal to "cast" and is written as a member call.
    if (step.value("kind", ordered_json(nullptr)) == "cast") {
      text += "cast(" + step_text(step, "from") + " -> " + step_text(step, "to") + ")";
    } else {
      text += step_text(step, "from") + "." + step_text(step, "member") + " -> " + step_text(step, "to");
    }
  }
  return text;
}

HandlerResult search(ContextService& service, Request& request) {
  authorize(service, request, "search");
  const std::string backend = text_param(request, "backend");
  // Set before retrieval runs, so the requested backend is noted even if the query throws; a later
  // fallback does not change it.
  _event_extra(request)["backend"] = backend;
  const auto start = std::chrono::steady_clock::now();
  const std::string q = text_param(request, "q");
  const std::string model = text_param(request, "model");
  const auto k = param(request, "k").get<std::int64_t>();

  std::vector<Hit> hits;
  std::string used = backend;
  ordered_json fallback = ordered_json::object();
  try {
    hits = service.retrievers().get(backend, model)->query(q, k);
  } catch (...) {
    // Taken as text now, because the errors and the fallback warning quote it, and inside the
    // nested catch current_exception is the bm25 failure.
    const std::string first = failure_line(std::current_exception());
    // bm25 is itself the fallback, so there is nothing left to try.
    if (backend == "bm25") throw serve::errors::retrieval_unavailable(first);
    try {
      hits = service.retrievers().get("bm25", model)->query(q, k);
    } catch (...) {
      throw serve::errors::retrieval_unavailable(first + "; bm25 fallback failed: " +
                                                 failure_line(std::current_exception()));
    }
    used = "bm25";
    fallback["requested_backend"] = backend;
    fallback["fallback_backend"] = "bm25";
    fallback["warning"] = backend + " unavailable (" + first + "); fell back to bm25.";
  }

  const bool verify_hits = param(request, "verify").get<bool>();
  const bool with_signatures = param(request, "with_signatures").get<bool>();
  const std::string policy = text_param(request, "invalid_policy");
  ordered_json payloads;
  if (verify_hits) {
    payloads = _annotate_verified_hits(*service.graphs().require_index(), hits, policy, with_signatures);
  } else {
    // The local pointer keeps the index alive while _hit_payloads reads it through a raw pointer;
    // null means no signatures.
    IndexPtr index = with_signatures ? service.graphs().require_index() : nullptr;
    payloads = _hit_payloads(hits, index.get());
  }

  // total counts the retrieved hits before the policy is applied: 5 hits with 2 invalid under
  // "filter" give total 5 and 3 entries in hits.
  ordered_json summary = {{"total", hits.size()},
                          {"ms", elapsed_ms(start)},
                          {"verified", verify_hits},
                          {"invalid_policy", verify_hits ? ordered_json(policy) : ordered_json(nullptr)},
                          {"degraded", !fallback.empty()}};
  for (auto& [key, value] : fallback.items()) summary[key] = value;
  ordered_json answer = answer_head(request);
  answer["query"] = q;
  answer["backend"] = used;
  answer["model"] = model;
  answer["hits"] = std::move(payloads);
  answer["summary"] = std::move(summary);
  return answer;
}

HandlerResult path_lookup(ContextService& service, Request& request) {
  authorize(service, request, "path");
  const GraphPtr graph = service.graphs().require_transition_graph();
  const std::string from = text_param(request, "from");
  const std::string to = text_param(request, "to");
  const auto path = graph->path(from, to, param(request, "max_depth").get<int>());
  // Plain text comparison, so names that differ in letter case count as different types here.
  const bool same_type = from == to;
  ordered_json steps = ordered_json::array();
  if (path) {
    for (const auto& step : *path) steps.push_back(serve::graph_search::to_json(step));
  }
  // Equal names win over whatever the graph answered, so the status is "same_type" even without a
  // path.
  std::string status = same_type ? "same_type" : !path ? "no_path" : "found";
  std::string text = _path_text(steps, same_type, to);
  // A single cast has no member to call, so the caller gets the cast to write: to = "IPart7" gives
  // "cast required: cast(_, 'IPart7')". A cast among several steps keeps the joined text and the
  // status set above.
  if (steps.size() == 1 && steps[0].value("kind", ordered_json(nullptr)) == "cast") {
    status = "cast_required";
    text = "cast required: cast(_, '" + to + "')";
  }
  ordered_json answer = answer_head(request);
  answer["from"] = from;
  answer["to"] = to;
  answer["found"] = path.has_value();
  answer["steps"] = std::move(steps);
  answer["text"] = text;
  answer["status"] = status;
  return answer;
}

}  // namespace serve::api
