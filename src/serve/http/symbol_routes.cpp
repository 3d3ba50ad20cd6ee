/*
 * Answers single-name lookups and batch verifications from the loaded index. Both handlers call
 * authorize first, then take one index pointer and use it for the whole request, so an answer
 * never mixes two indexes. A lookup goes through a store of finished texts: the text is rendered
 * once with a placeholder request id, and each caller's own id is spliced in afterwards. A batch
 * turns its references into verify requests, checks them together and tallies the outcome.
 */
#include "serve/http/symbol_routes.h"

#include "serve/http/api_records.h"
#include "serve/http/safe_number.h"
#include "serve/index/signature.h"
#include "serve/index/verify.h"

#include <algorithm>
#include <chrono>

namespace serve::api {

namespace {

// A missing key, a null and a value of another type all give empty text, so a partly filled
// reference raises no type error here.
std::string text_field(const ordered_json& ref, const char* key) {
  auto it = ref.find(key);
  return it != ref.end() && it->is_string() ? it->get<std::string>() : "";
}

// A SymbolRef in map form; null fields count as not given.
serve::verify::VerifyRequest item_from_ref(const ordered_json& ref) {
  return {.symbol = text_field(ref, "symbol"),
          .owner = text_field(ref, "owner"),
          .member = text_field(ref, "member"),
          .kind = text_field(ref, "kind"),
          .enum_name = text_field(ref, "enum")};
}

}  // namespace

std::vector<std::string> _symbol_suggestions(const serve::verify::Index& index, std::string_view name,
                                             const ordered_json& res) {
  std::vector<std::string> nearest;
  if (auto it = res.find("nearest_valid"); it != res.end() && it->is_array()) {
    // An entry that is not a string is kept as its JSON text, because reading it as a string would
    // throw.
    for (const auto& n : *it) nearest.push_back(n.is_string() ? n.get<std::string>() : n.dump());
  }
  std::vector<std::string> out;
  // Splits at the last dot: "A.B.C" gives the owner "A.B", and each near name is then looked up as
  // a member of that owner.
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string owner(name.substr(0, dot));
    for (const auto& member : nearest) {
      const auto& nodes = index.member_nodes(owner, member);
      if (nodes.empty()) {
        out.push_back(owner + "." + member);
        continue;
      }
      for (std::size_t i = 0; i < nodes.size() && i < 2; ++i) {
        out.push_back(serve::verify::_member_signature(nodes[i], &index.enums()));
      }
    }
  } else {
    out = nearest;
  }
  std::vector<std::string> unique;
  for (auto& s : out) {
    // Keeps the first occurrence, so the order of the near names survives. The linear search stays
    // cheap because the list stops growing at SUGGESTION_LIMIT.
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(std::move(s));
    if (unique.size() == SUGGESTION_LIMIT) break;
  }
  return unique;
}

namespace {

// The answer to a lookup of `name`, as the route's answer record writes it.
std::string symbol_answer_text(const serve::verify::Index& index, const std::string& name,
                               std::string_view request_id) {
  ordered_json res = serve::verify::verify_one(index, {.symbol = name}).to_json();
  if (res.value("valid", false)) {
    // A valid record keeps its own values and only gaps are filled; the branch for an invalid one
    // overwrites these fields.
    if (!res.contains("ok")) res["ok"] = true;
    if (!res.contains("version")) res["version"] = "v1";
    if (!res.contains("request_id")) res["request_id"] = request_id;
  } else {
    const auto suggestions = _symbol_suggestions(index, name, res);
    res["ok"] = false;
    res["version"] = "v1";
    res["request_id"] = request_id;
    res["suggestions"] = text_list(suggestions);
    res["feedback"] = not_found_feedback("symbol not found: ", name, suggestions);
  }
  return brevane::net::json_body_text(SYMBOL_RESPONSE.serialize(res));
}

}  // namespace

// The answer depends on the index and the name only, its request id apart:
// each name's text is built once per index.
HandlerResult symbol(ContextService& service, Request& request) {
  authorize(service, request, "symbol");
  const IndexPtr index = service.graphs().require_index();
  const std::string name = text_param(request, "name");
  const std::string rid = _rid(request);
  SplicedAnswers& answers = service.symbol_answers();
  // An id that cannot be spliced bypasses the store in both directions: the text is rendered
  // directly with that id and not kept.
  if (!SplicedAnswers::splices(rid)) return brevane::net::json_text_response(symbol_answer_text(*index, name, rid));
  if (auto text = answers.find(index, name, rid)) return brevane::net::json_text_response(std::move(*text));
  // Rendered with the placeholder, so the kept text carries no caller's id and can serve later
  // requests for the same index and name.
  const std::string text = symbol_answer_text(*index, name, SplicedAnswers::PLACEHOLDER);
  answers.keep(index, name, text);
  if (auto answer = SplicedAnswers::spliced(text, rid)) return brevane::net::json_text_response(std::move(*answer));
  // Reached when splicing into the new text fails; the answer is rendered again with the real id.
  return brevane::net::json_text_response(symbol_answer_text(*index, name, rid));
}

HandlerResult verify(ContextService& service, Request& request) {
  authorize(service, request, "verify");
  const IndexPtr index = service.graphs().require_index();
  const auto start = std::chrono::steady_clock::now();
  std::vector<serve::verify::VerifyRequest> items;
  for (const auto& ref : request.body_record["symbols"]) items.push_back(item_from_ref(ref));
  ordered_json results = ordered_json::array();
  std::int64_t valid = 0;
  for (const auto& record : serve::verify::verify_many(*index, items)) {
    if (record.valid) ++valid;
    results.push_back(record.to_json());
  }
  // Counted before results is moved into the answer. With 3 results of which 2 are valid,
  // hallucinated is 1 and the rate 0.333; an empty batch divides by 1 and gives 0.
  const auto total = static_cast<std::int64_t>(results.size());
  const std::int64_t hallucinated = total - valid;
  ordered_json answer = answer_head(request);
  answer["results"] = std::move(results);
  answer["summary"] = {
      {"total", total},
      {"valid", valid},
      {"hallucinated", hallucinated},
      {"hallucination_rate", round_to(static_cast<double>(hallucinated) / std::max<std::int64_t>(1, total), 3)},
      {"ms", elapsed_ms(start)},
  };
  return answer;
}

}  // namespace serve::api
