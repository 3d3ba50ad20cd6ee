/*
 * Answers the GOST routes by querying the process-wide catalogue or chunk index and shaping the
 * rows into an ordered JSON map. Each handler authorizes first, under its own route name, then
 * reads the parameters it needs and runs its query, and only then builds the answer on top of
 * answer_head, so the order of the assignments is the order of the keys the client sees. The
 * routes about one standard or section throw not_found before an answer exists, while the searches
 * and the report answer normally with an empty result.
 */
#include "serve/http/gost_routes.h"

#include "brevane/text/unicode.h"
#include "serve/foundation/errors.h"
#include "serve/gost/gost_kb.h"
#include "serve/gost/gost_text.h"

namespace serve::api {

namespace {

using serve::gost_kb::gost_kb;

// Starts from an explicit array so that no rows serialize as []; a default-constructed
// ordered_json would come out as null.
ordered_json rows_list(const std::vector<ordered_json>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

// get<int>() converts a JSON number and throws on text such as "5" instead of parsing it, so the
// parameter has to be stored with its type already.
int int_param(const Request& request, const char* name) { return param(request, name).get<int>(); }
bool bool_param(const Request& request, const char* name) { return param(request, name).get<bool>(); }

// Reading through find keeps a missing key harmless: operator[] on a const JSON object requires
// the key to exist.
ordered_json cell_or_null(const ordered_json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? ordered_json(nullptr) : *it;
}

ordered_json optional_row(const std::optional<ordered_json>& row) { return row ? *row : ordered_json(nullptr); }

}  // namespace

// A cell "21.101-2020" becomes "ГОСТ 21.101-2020", while "ГОСТ Р 21.101-2020" already has the
// prefix at position 0 and is returned unchanged. A missing, null or non-string cell counts as
// empty, and then gost_id goes back without a prefix.
std::string lookup_warning_text(const ordered_json& row, const std::string& gost_id) {
  const ordered_json cell = cell_or_null(row, "gost_id");
  const std::string designation = cell.is_string() ? cell.get<std::string>() : "";
  if (designation.empty()) return gost_id;
  return designation.rfind("ГОСТ", 0) == 0 ? designation : "ГОСТ " + designation;
}

HandlerResult gost_search_endpoint(ContextService& service, Request& request) {
  authorize(service, request, "gost_search");
  const auto& kb = gost_kb();
  const std::string q = text_param(request, "q");
  const bool current_only = bool_param(request, "current_only");
  const auto hits = kb.search(q, int_param(request, "k"), current_only);
  ordered_json answer = answer_head(request);
  answer["query"] = q;
  answer["hits"] = rows_list(hits);
  // The number of rows in this answer, not a total of the matches in the catalogue.
  answer["count"] = hits.size();
  answer["summary"] = {{"available", kb.available()}, {"current_only", current_only}};
  return answer;
}

HandlerResult gost_current_endpoint(ContextService& service, Request& request) {
  authorize(service, request, "gost_current");
  const auto& kb = gost_kb();
  const std::string gost_id = text_param(request, "gost_id");
  auto source = kb.lookup(gost_id);
  // Checked before the replacement chain is followed, and needed for the *source reads below.
  if (!source) throw serve::errors::not_found("GOST not found: " + gost_id);
  const auto standard = kb.current_standard(gost_id);
  const ordered_json current = optional_row(standard.current);
  // True only if a current row exists and its designation differs from the source row's. Both
  // sides come from catalogue rows, so an identifier typed differently in the request does not
  // count as a change; with no current row the answer has current null and changed false.
  const bool changed = !current.is_null() && cell_or_null(current, "gost_id") != cell_or_null(*source, "gost_id");
  ordered_json answer = answer_head(request);
  answer["query"] = gost_id;
  answer["source"] = *source;
  answer["current"] = current;
  answer["replacement_chain"] = standard.to_json();
  answer["summary"] = {{"changed", changed}, {"chain_end", standard.end}};
  return answer;
}

HandlerResult gost_refs_endpoint(ContextService& service, Request& request) {
  authorize(service, request, "gost_refs");
  const std::string gost_id = text_param(request, "gost_id");
  const auto result = gost_kb().refs(gost_id, int_param(request, "depth"));
  if (!result.found) throw serve::errors::not_found("GOST not found: " + gost_id);
  ordered_json answer = answer_head(request);
  answer["query"] = gost_id;
  // Kept in a named variable because items() only refers to the object: iterating over
  // to_json().items() directly would leave the loop reading a destroyed temporary.
  const ordered_json refs = result.to_json();
  // The keys are lifted to the top level, where one that is already present would be overwritten;
  // summary is assigned after the loop and therefore wins over a key of that name.
  for (const auto& [key, value] : refs.items()) answer[key] = value;
  answer["summary"] = {{"ref_count", result.refs.size()}, {"replaces_count", result.replaces.size()}};
  return answer;
}

HandlerResult gost_text_search_endpoint(ContextService& service, Request& request) {
  authorize(service, request, "gost_text_search");
  const auto& index = serve::gost_text::gost_text_index();
  const std::string q = text_param(request, "q");
  const auto gost_id = optional_text_param(request, "gost_id");
  const bool current_only = bool_param(request, "current_only");
  // The view points into the local gost_id, which outlives the call; without the parameter nullopt
  // is passed, and the answer echoes null.
  const auto hits = serve::gost_text::gost_text_search(
      q, gost_id ? std::optional<std::string_view>(*gost_id) : std::nullopt, int_param(request, "k"), current_only);
  ordered_json answer = answer_head(request);
  answer["query"] = q;
  answer["gost_id"] = gost_id ? ordered_json(*gost_id) : ordered_json(nullptr);
  answer["hits"] = rows_list(hits);
  answer["count"] = hits.size();
  answer["summary"] = {
      {"available", index.available()}, {"chunks", index.chunks().size()}, {"current_only", current_only}};
  return answer;
}

HandlerResult gost_section_endpoint(ContextService& service, Request& request) {
  authorize(service, request, "gost_section");
  const std::string gost_id = text_param(request, "gost_id");
  const std::string heading = text_param(request, "heading");
  const bool current_only = bool_param(request, "current_only");
  const auto hits = serve::gost_text::gost_section(gost_id, heading, int_param(request, "k"), current_only);
  // Only the emptiness of the result is looked at, so an unknown standard and an unknown heading
  // get the same 404. The text search, in contrast, answers an empty result with count 0.
  if (hits.empty()) throw serve::errors::not_found("GOST section not found: " + gost_id + " / " + heading);
  ordered_json answer = answer_head(request);
  answer["gost_id"] = gost_id;
  answer["heading"] = heading;
  answer["hits"] = rows_list(hits);
  answer["count"] = hits.size();
  answer["summary"] = {{"current_only", current_only}};
  return answer;
}

HandlerResult gost_report_endpoint(ContextService& service, Request& request) {
  authorize(service, request, "gost_report");
  const std::string report = gost_kb().report();
  ordered_json answer = answer_head(request);
  answer["report"] = report;
  // The length is in code points, not bytes: "ГОСТ" counts as 4 although it takes 8 bytes in
  // UTF-8. An empty report is still a normal answer, with available false.
  answer["summary"] = {{"available", !report.empty()}, {"chars", brevane::text::code_point_length(report)}};
  return answer;
}

HandlerResult gost_lookup_endpoint(ContextService& service, Request& request) {
  authorize(service, request, "gost_lookup");
  const auto& kb = gost_kb();
  const std::string gost_id = text_param(request, "gost_id");
  auto row = kb.lookup(gost_id);
  if (!row) throw serve::errors::not_found("GOST not found: " + gost_id);
  const ordered_json current = optional_row(kb.current_for(gost_id));
  ordered_json warnings = ordered_json::array();
  // The warnings are computed from the designation in the row found, not from the client's
  // spelling, so the row has to be looked up first.
  for (const auto& w : kb.obsolete_warnings(lookup_warning_text(*row, gost_id))) warnings.push_back(w.to_json());
  ordered_json answer = answer_head(request);
  answer["query"] = gost_id;
  answer["gost"] = *row;
  answer["current"] = current;
  answer["warnings"] = std::move(warnings);
  answer["summary"] = {{"validity_status", cell_or_null(*row, "validity_status")}};
  return answer;
}

}  // namespace serve::api
