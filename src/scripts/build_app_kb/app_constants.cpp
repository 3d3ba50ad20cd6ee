/*
 * Builds the constants file from the JSON source and re-checks one already built, with the same
 * group rules for both. build checks the source root through load_source, turns each group into a
 * record with normalize_group, and writes the text once the last group has passed. validate runs
 * normalize_group on each non-blank line too, but returns the records as read. A broken rule ends
 * in fail, so the first fault stops the run; the set of seen group names belongs to one call.
 */
#include "scripts/build_app_kb/app_constants.h"

#include "brevane/text/json_text.h"
#include "brevane/text/lines.h"
#include "brevane/text/unicode.h"
#include "scripts/tool_support/output_file.h"
#include "serve/foundation/json_lines.h"

#include <set>

namespace scripts::build_app_kb {

namespace {

using brevane::text::strip;

constexpr std::string_view BOM = "\xEF\xBB\xBF";

[[noreturn]] void fail(const std::string& message) { throw AppConstantsError(message); }

// Nested positions come from passing one result in as the next parent: groups[0] with .values and
// 3 gives groups[0].values[3].
std::string location(std::string_view parent, std::string_view list, std::size_t index) {
  return std::string(parent) + std::string(list) + "[" + std::to_string(index) + "]";
}

// A JSON document, or the parser's description of why the text is none.
// A leading byte-order mark is not JSON.
Json parse_or_describe(std::string_view text, std::string& description) {
  if (text.starts_with(BOM)) {
    description = "Unexpected UTF-8 BOM (decode using utf-8-sig)";
    // The discarded value marks failure without clashing with a real document: the text null
    // parses to a JSON null, which callers then reject by type with another message.
    return Json(Json::value_t::discarded);
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& error) {
    description = error.what();
    return Json(Json::value_t::discarded);
  }
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string require_str(const Json& object, const char* key, const std::string& where) {
  const Json* value = member(object, key);
  if (!value || !value->is_string() || strip(value->get<std::string>()).empty()) {
    fail(where + ": missing " + key);
  }
  return strip(value->get<std::string>());
}

// An absent or null list becomes an empty array, so the key is still written. Entries left blank
// by stripping are dropped: [" a ", " "] gives ["a"], while one non-string entry fails the whole
// list.
Json str_list(const Json* value, const std::string& where) {
  Json out = Json::array();
  if (!value || value->is_null()) return out;
  if (!value->is_array()) fail(where + ": expected list[str]");
  for (const Json& item : *value) {
    if (!item.is_string()) fail(where + ": expected list[str]");
  }
  for (const Json& item : *value) {
    std::string text = strip(item.get<std::string>());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

bool is_integer(const Json& value) { return value.is_number_integer(); }

// Takes the value as it is, whatever its type; an absent description becomes null, so the key is
// present in the output either way.
Json copied_description(const Json& object) {
  const Json* description = member(object, "description");
  return description ? *description : Json(nullptr);
}

Json applicable_apis(const Json* value, const std::string& where) {
  if (!value || value->is_null()) fail(where + ": missing applicable_apis");
  if (!value->is_array()) fail(where + ": applicable_apis must be a list");
  Json out = Json::array();
  for (std::size_t k = 0; k < value->size(); ++k) {
    const Json& item = (*value)[k];
    const std::string item_where = location(where, ".applicable_apis", k);
    if (!item.is_object()) fail(item_where + ": must be an object");
    std::string method = require_str(item, "method", item_where);
    const Json* arg_index = member(item, "arg_index");
    // Large values are stored unsigned, and get<std::int64_t>() would turn 18446744073709551615
    // into -1, so unsigned numbers are ruled out before the sign is tested.
    const bool negative = arg_index && arg_index->is_number_integer() && !arg_index->is_number_unsigned() &&
                          arg_index->get<std::int64_t>() < 0;
    if (!arg_index || !is_integer(*arg_index) || negative) {
      fail(item_where + ": arg_index must be non-negative int");
    }
    Json receivers = str_list(member(item, "receiver_contains"), item_where);
    // Tested after str_list has dropped blanks, so [" "] fails just like an empty or absent list.
    if (receivers.empty()) fail(item_where + ": receiver_contains must be non-empty");
    Json entry;
    entry["receiver_contains"] = std::move(receivers);
    entry["method"] = std::move(method);
    entry["arg_index"] = *arg_index;
    entry["description"] = copied_description(item);
    out.push_back(std::move(entry));
  }
  return out;
}

Json normalized_values(const Json* values, const std::string& where) {
  if (!values || !values->is_array() || values->empty()) fail(where + ": values must be a non-empty list");
  std::set<std::string> seen_numbers;  // JSON texts, so huge unsigned values compare too
  std::set<std::string> seen_names;
  Json out = Json::array();
  for (std::size_t j = 0; j < values->size(); ++j) {
    const Json& item = (*values)[j];
    const std::string value_where = location(where, ".values", j);
    if (!item.is_object()) fail(value_where + ": must be an object");
    std::string name = require_str(item, "name", value_where);
    const Json* number = member(item, "value");
    if (!number || !is_integer(*number)) fail(value_where + ": value must be int");
    const std::string number_text = number->dump();
    // Both duplicate tests name the group, not the entry. Numbers are compared by their exact
    // text, names ignoring case: Foo = 1 and FOO = 2 clash by name.
    if (seen_numbers.contains(number_text)) fail(where + ": duplicate numeric constant " + number_text);
    if (seen_names.contains(brevane::text::lower(name))) fail(where + ": duplicate constant name " + name);
    seen_numbers.insert(number_text);
    seen_names.insert(brevane::text::lower(name));
    Json record;
    record["name"] = std::move(name);
    record["value"] = *number;
    record["description"] = copied_description(item);
    record["aliases"] = str_list(member(item, "aliases"), value_where);
    out.push_back(std::move(record));
  }
  return out;
}

Json load_source(const fs::path& path) {
  const std::string text = serve::kb::read_utf8_file(path);
  std::string description;
  Json root = parse_or_describe(text, description);
  const std::string name = path.string();
  if (root.is_discarded()) fail(name + ": invalid JSON: " + description);
  if (!root.is_object()) fail(name + ": source root must be an object");
  const Json* version = member(root, "schema_version");
  // Compared as a number, so 1 and 1.0 both pass, while the string "1" and true do not.
  if (!version || !version->is_number() || version->get<double>() != 1.0) fail(name + ": schema_version must be 1");
  const Json* groups = member(root, "groups");
  if (!groups || !groups->is_array() || groups->empty()) fail(name + ": groups must be a non-empty list");
  return root;
}

// Group names must be unique ignoring case; checked after the group's own
// rules, so a repeated group with a fault of its own reports that fault.
void require_new_name(std::set<std::string>& seen, const Json& record) {
  const std::string name = record["name"].get<std::string>();
  if (!seen.insert(brevane::text::lower(name)).second) fail("duplicate group name " + name);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is both the key order of
// the output line and the order in which faults are found. Both callers have already checked that
// the group is an object.
Json normalize_group(const Json& group, std::size_t index) {
  const std::string where = location("", "groups", index);
  Json record;
  record["name"] = require_str(group, "name", where);
  record["version"] = require_str(group, "version", where);
  record["source"] = require_str(group, "source", where);
  record["aliases"] = str_list(member(group, "aliases"), where);
  record["applicable_apis"] = applicable_apis(member(group, "applicable_apis"), where);
  record["values"] = normalized_values(member(group, "values"), where);
  return record;
}

std::string group_line(const Json& record) { return brevane::text::dumps(record, brevane::text::JsonStyle::compact()); }

std::vector<Json> build(const fs::path& source, const fs::path& output) {
  const Json root = load_source(source);
  std::set<std::string> seen;
  std::vector<Json> records;
  // load_source has confirmed that groups is present; indexing a const object by an absent key
  // would be undefined.
  const Json& groups = root["groups"];
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!groups[i].is_object()) fail(location("", "groups", i) + ": must be an object");
    Json record = normalize_group(groups[i], i);
    require_new_name(seen, record);
    records.push_back(std::move(record));
  }
  std::string text;
  // Reached only when every group has passed, so a fault in the last one leaves the output
  // untouched.
  for (const Json& record : records) text += group_line(record) + "\n";
  if (!output.parent_path().empty()) fs::create_directories(output.parent_path());
  tool_support::replace_file(output, text);
  return records;
}

std::vector<Json> validate(const fs::path& path) {
  const std::string text = serve::kb::read_utf8_file(path);
  std::set<std::string> seen;
  std::vector<Json> records;
  std::size_t number = 0;
  for (std::string_view line : brevane::text::split_universal_lines(text)) {
    ++number;
    const std::string trimmed = strip(line);
    if (trimmed.empty()) continue;
    const std::string where = path.string() + ":" + std::to_string(number);
    std::string description;
    Json record = parse_or_describe(trimmed, description);
    if (record.is_discarded()) fail(where + ": invalid JSON: " + description);
    if (!record.is_object()) fail(where + ": record must be an object");
    require_new_name(seen, normalize_group(record, number));
    records.push_back(std::move(record));
  }
  return records;
}

// Records without a values array add nothing; those returned by build and validate have one with
// at least one entry.
std::size_t value_count(const std::vector<Json>& records) {
  std::size_t total = 0;
  for (const Json& record : records) {
    const auto it = record.find("values");
    if (it != record.end() && it->is_array()) total += it->size();
  }
  return total;
}

}  // namespace scripts::build_app_kb
