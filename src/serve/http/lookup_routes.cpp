/*
 * Each handler calls authorize first, then looks up a name and returns one of two JSON shapes, a
 * miss or a hit. A miss is an ordinary return value; authorize's result is not looked at, so a
 * refusal can only leave a handler as an exception. Four handlers work with the index from
 * service.graphs(), while application constants come from functions that take no index. Answers
 * are ordered JSON, so the order of the assignments is the order of the fields on the wire.
 */
#include "serve/http/lookup_routes.h"

#include "brevane/text/unicode.h"
#include "serve/graph/coclass_record.h"
#include "serve/graph/enum_value_records.h"
#include "serve/graph/members.h"
#include "serve/index/app_const.h"
#include "serve/index/kb_file.h"

#include <set>

namespace serve::api {

namespace {

// Starting from array() makes an empty result render as [] instead of null. The vector is taken by
// value so that its records can be moved out.
ordered_json records_list(std::vector<ordered_json> records) {
  ordered_json out = ordered_json::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

// The comma-separated member kinds of `kind`, trimmed, empty pieces dropped.
std::set<std::string> kind_filter(const std::optional<std::string>& kind) {
  // An absent kind, "" and " , " all give the empty set. "a, b,,a" gives {"a", "b"}: the empty
  // piece is dropped and the set absorbs the duplicate.
  std::set<std::string> kinds;
  if (!kind) return kinds;
  std::string_view rest = *kind;
  while (true) {
    const auto comma = rest.find(',');
    std::string piece = brevane::text::strip(rest.substr(0, comma));
    if (!piece.empty()) kinds.insert(std::move(piece));
    // The last piece has no comma and is inserted before this test. The break has to come before
    // remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return kinds;
}

// Callers append their own fields after these four, so every miss starts with the same keys in the
// same order.
ordered_json not_found_head(const Request& request) {
  return {{"ok", false}, {"valid", false}, {"version", "v1"}, {"request_id", _rid(request)}};
}

}  // namespace

HandlerResult members_lookup(ContextService& service, Request& request) {
  authorize(service, request, "members");
  const IndexPtr index = service.graphs().require_index();
  const std::string owner = text_param(request, "owner");
  const auto* node = index->type_node(owner);
  if (node == nullptr) {
    const auto suggestions = index->nearest_types(owner);
    ordered_json answer = not_found_head(request);
    answer["owner"] = owner;
    answer["members"] = ordered_json::array();
    answer["count"] = 0;
    answer["source_typelib"] = nullptr;
    answer["suggestions"] = text_list(suggestions);
    answer["feedback"] = not_found_feedback("type not found: ", owner, suggestions);
    return answer;
  }
  // From here on the node's own name replaces the spelling of the request, both in the member
  // search and in the answer; the requested text serves only when the node has no name. A miss
  // echoes the request as given.
  std::string type_name = serve::kb::text_field(*node, "name");
  if (type_name.empty()) type_name = owner;
  // get<bool>() throws on a JSON value that is not a boolean, so the route has to declare this
  // parameter as one.
  const bool include_via = param(request, "include_via").get<bool>();
  ordered_json members =
      records_list(serve::graph_search::member_records(*index, type_name, kind_filter(optional_text_param(request, "kind")), include_via));
  ordered_json answer = answer_head(request);
  answer["owner"] = type_name;
  // Taken before the move below: a moved-from JSON value is null and its size is 0. A known type
  // whose members are all filtered out still gets the normal head, with count 0.
  answer["count"] = members.size();
  answer["members"] = std::move(members);
  answer["source_typelib"] = serve::kb::field(*node, "source_typelib");
  return answer;
}

HandlerResult owners_lookup(ContextService& service, Request& request) {
  authorize(service, request, "owners");
  const IndexPtr index = service.graphs().require_index();
  const std::string member = text_param(request, "member");
  ordered_json owners = records_list(serve::graph_search::owner_records_for_member(
      *index, member, param(request, "exclude_collections").get<bool>()));
  // There is no separate test that the member exists: an empty owner list, whatever emptied it, is
  // answered as not found. The suggestions stay empty here.
  if (owners.empty()) {
    ordered_json answer = not_found_head(request);
    answer["member"] = member;
    answer["owners"] = ordered_json::array();
    answer["count"] = 0;
    answer["suggestions"] = ordered_json::array();
    answer["feedback"] = not_found_feedback("member owner not found: ", member, {});
    return answer;
  }
  ordered_json answer = answer_head(request);
  answer["member"] = member;
  answer["count"] = owners.size();
  answer["owners"] = std::move(owners);
  return answer;
}

HandlerResult coclass_lookup(ContextService& service, Request& request) {
  authorize(service, request, "coclass");
  const IndexPtr index = service.graphs().require_index();
  const std::string name = text_param(request, "name");
  // The record is found by name alone; the index is used only for the suggestions of a miss.
  auto record = serve::graph_search::coclass_record(name);
  if (!record) {
    const auto suggestions = index->nearest_types(name);
    ordered_json answer = not_found_head(request);
    answer["coclass"] = name;
    answer["library"] = nullptr;
    answer["interfaces"] = ordered_json::array();
    answer["suggestions"] = text_list(suggestions);
    answer["feedback"] = not_found_feedback("coclass not found: ", name, suggestions);
    return answer;
  }
  ordered_json answer = answer_head(request);
  // Copied after the head, so a record field with the same key as a head field replaces its value
  // but keeps its place.
  for (auto& [key, value] : record->items()) answer[key] = value;
  return answer;
}

HandlerResult enum_lookup(ContextService& service, Request& request) {
  authorize(service, request, "enum");
  const IndexPtr index = service.graphs().require_index();
  const std::string name = text_param(request, "name");
  const std::string contains = optional_text_param(request, "contains").value_or("");
  ordered_json values = records_list(serve::graph_search::enum_value_records(*index, name, contains));
  // No values can mean an unknown enumeration or a `contains` text that matches nothing. The
  // lower-cased name in enums() tells them apart: a known enumeration without a match falls
  // through to the normal answer with count 0 and empty values.
  if (values.empty() && !index->enums().contains(brevane::text::lower(name))) {
    const auto suggestions = index->nearest_types(name);
    ordered_json answer = not_found_head(request);
    answer["enum"] = name;
    answer["source_typelib"] = nullptr;
    answer["values"] = ordered_json::array();
    answer["count"] = 0;
    answer["suggestions"] = text_list(suggestions);
    answer["feedback"] = not_found_feedback("enum not found: ", name, suggestions);
    return answer;
  }
  ordered_json answer = answer_head(request);
  answer["enum"] = name;
  // The first value speaks for the whole enumeration; without values the field is null. This line
  // and the count must run before `values` is moved away.
  answer["source_typelib"] = values.empty() ? ordered_json(nullptr) : serve::kb::field(values[0], "source_typelib");
  answer["count"] = values.size();
  answer["values"] = std::move(values);
  answer["valid"] = true;
  answer["suggestions"] = ordered_json::array();
  return answer;
}

HandlerResult app_const_lookup(ContextService& service, Request& request) {
  authorize(service, request, "app_const");
  const std::string name = text_param(request, "name");
  const std::string contains = optional_text_param(request, "contains").value_or("");
  auto record = serve::app_const::app_const_record(name, contains);
  // Only a missing record counts as not found; a record whose values are empty is answered as a
  // hit with count 0.
  if (!record) {
    const auto suggestions = serve::app_const::nearest_app_consts(name);
    ordered_json answer = not_found_head(request);
    answer["name"] = name;
    answer["values"] = ordered_json::array();
    answer["count"] = 0;
    answer["version_info"] = nullptr;
    answer["source"] = nullptr;
    answer["suggestions"] = text_list(suggestions);
    answer["feedback"] = not_found_feedback("application constant not found: ", name, suggestions);
    return answer;
  }
  const ordered_json group = record->to_json();
  // Written out here instead of calling answer_head, which puts `valid` second, as in
  // not_found_head.
  ordered_json answer = {{"ok", true}, {"valid", true}, {"version", "v1"}, {"request_id", _rid(request)}};
  answer["name"] = record->group.name;
  // `group` is const, and operator[] on a const JSON object requires the key to exist, hence the
  // contains test.
  answer["values"] = group.contains("values") ? group["values"] : ordered_json::array();
  answer["count"] = answer["values"].size();
  answer["version_info"] = record->group.version;
  answer["source"] = record->group.source;
  answer["suggestions"] = ordered_json::array();
  return answer;
}

}  // namespace serve::api
