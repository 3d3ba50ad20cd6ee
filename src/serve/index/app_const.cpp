/*
 * Loads groups of named integer constants from a JSON-lines file and answers questions about them:
 * lookup by name, groups mentioned in a text, near names, permitted values and argument rules.
 * Groups are keyed by lower-cased name, and lookups lower-case their argument to match. The table
 * is filled by read and only queried afterwards. The free functions at the end forward to one
 * table, loaded on first use and shared by the whole process.
 */
#include "serve/index/app_const.h"

#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"

#include <algorithm>
#include <tuple>

namespace serve::app_const {
namespace {

using brevane::text::lower;

// Tests for unsigned first, because the JSON library also reports unsigned numbers as integers and
// a value above INT64_MAX would not survive the signed read. Such values, fractions and
// non-numbers give nothing.
std::optional<std::int64_t> integer_value(const kb::Json& value) {
  if (value.is_number_unsigned()) {
    const auto big = value.get<std::uint64_t>();
    if (big > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(big);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Copies the object entries in order and drops the others, so later code can read fields without
// checking each entry. Anything but an array gives an empty list.
std::vector<kb::Json> object_entries(const kb::Json& list) {
  std::vector<kb::Json> entries;
  if (!list.is_array()) return entries;
  for (const auto& entry : list)
    if (entry.is_object()) entries.push_back(entry);
  return entries;
}

AppConstGroup group_from_line(const kb::Json& line, std::string name) {
  AppConstGroup group;
  group.name = std::move(name);
  group.version = kb::field(line, "version");
  group.source = kb::field(line, "source");
  const kb::Json& aliases = kb::field(line, "aliases");
  if (aliases.is_array())
    for (const auto& alias : aliases)
      if (alias.is_string()) group.aliases.push_back(alias.get<std::string>());
  group.applicable_apis = object_entries(kb::field(line, "applicable_apis"));
  group.values = object_entries(kb::field(line, "values"));
  return group;
}

// Expects the needle in lower case already, since only the value's texts are lowered here. An
// empty needle would match every value, which is why app_const_record skips the filter then.
bool value_matches(const kb::Json& value, const std::string& needle) {
  return lower(kb::text_or_empty(kb::field(value, "name"))).find(needle) != std::string::npos ||
         lower(kb::text_or_empty(kb::field(value, "description"))).find(needle) != std::string::npos;
}

// Whether any term of the group occurs in the lower-cased task text.
bool group_occurs_in(const AppConstGroup& group, const std::string& task) {
  // An empty term has to be excluded, as a search for empty text succeeds at position 0 and would
  // make the group match every task. Terms match inside words too: "art" occurs in "part".
  const auto occurs = [&](const std::string& term) { return !term.empty() && task.find(lower(term)) != std::string::npos; };
  if (occurs(group.name)) return true;
  for (const auto& alias : group.aliases)
    if (occurs(alias)) return true;
  for (const auto& value : group.values)
    if (occurs(kb::text_or_empty(kb::field(value, "name")))) return true;
  for (const auto& value : group.values) {
    const kb::Json& aliases = kb::field(value, "aliases");
    if (!aliases.is_array()) continue;
    for (const auto& alias : aliases)
      if (occurs(kb::plain_text(alias))) return true;
  }
  return false;
}

// Values without a usable integer are left out, and duplicates collapse into one.
std::set<std::int64_t> integers_of(const std::vector<kb::Json>& values) {
  std::set<std::int64_t> allowed;
  for (const auto& value : values)
    if (auto number = integer_value(kb::field(value, "value"))) allowed.insert(*number);
  return allowed;
}

// When two entries share a number, the later name wins: 1 as "A" followed by 1 as "B" leaves "B".
std::map<std::int64_t, std::string> names_of(const std::vector<kb::Json>& values) {
  std::map<std::int64_t, std::string> names;
  for (const auto& value : values)
    if (auto number = integer_value(kb::field(value, "value")))
      names[*number] = kb::text_or_empty(kb::field(value, "name"));
  return names;
}

}  // namespace

const fs::path& APP_KB_DIR() {
  // Resolved on the first call and fixed for the life of the process.
  static const fs::path dir = config::settings().KB_DIR / "app_kb";
  return dir;
}

const fs::path& APP_CONSTANTS() {
  static const fs::path file = APP_KB_DIR() / "app_constants.jsonl";
  return file;
}

kb::Json AppConstRecord::to_json() const {
  kb::Json out = kb::Json::object();
  out["name"] = group.name;
  out["version"] = group.version;
  out["source"] = group.source;
  out["aliases"] = group.aliases;
  out["applicable_apis"] = kb::Json(group.applicable_apis);
  out["values"] = kb::Json(group.values);
  out["count"] = count;
  return out;
}

AppConstants AppConstants::read(const fs::path& path) {
  AppConstants constants;
  const auto text = kb::read_text_file_if_readable(path);
  // An unreadable file yields an empty table rather than an error, so every lookup then finds
  // nothing.
  if (!text) return constants;
  kb::for_each_json_line(*text, path, {.not_object = kb::NonObjectRow::skip}, [&](kb::Json&& row, std::size_t) {
    const kb::Json& name = kb::field(row, "name");
    if (!kb::truthy(name)) return;
    std::string name_text = kb::plain_text(name);
    // The key is taken before name_text is moved into the group. A later line whose name differs
    // only in case replaces the earlier group entirely; the two are not merged.
    std::string key = lower(name_text);
    constants.groups_.insert_or_assign(key, group_from_line(row, std::move(name_text)));
  });
  return constants;
}

std::optional<AppConstRecord> AppConstants::app_const_record(std::string_view name, std::string_view contains) const {
  const AppConstGroup* group = groups_.find(lower(name));
  if (!group) return std::nullopt;
  // Works on a copy, so filtering the values leaves the shared table untouched. The loop reads
  // from the original group because the copy's list has just been cleared.
  AppConstRecord record{*group, 0};
  const std::string needle = lower(contains);
  if (!needle.empty()) {
    record.group.values.clear();
    for (const auto& value : group->values)
      if (value_matches(value, needle)) record.group.values.push_back(value);
  }
  // Set after filtering, so it counts the values returned and not those the group holds.
  record.count = record.group.values.size();
  return record;
}

std::vector<AppConstRecord> AppConstants::relevant_app_consts(std::string_view text, std::size_t limit) const {
  std::vector<AppConstRecord> records;
  const std::string task = lower(text);
  if (task.empty()) return records;
  for (const auto& [key, group] : groups_) {
    // Groups are taken in table order without ranking, so a small limit keeps the first matches,
    // not the best ones.
    if (records.size() >= limit) break;
    if (group_occurs_in(group, task)) records.push_back(AppConstRecord{group, group.values.size()});
  }
  return records;
}

std::vector<std::string> AppConstants::nearest_app_consts(std::string_view name, std::size_t limit) const {
  std::vector<std::string> names;
  for (const auto& [key, group] : groups_) names.push_back(group.name);
  const std::string query = lower(name);
  if (!query.empty()) {
    const auto query_length = static_cast<std::int64_t>(brevane::text::code_point_length(query));
    std::vector<std::tuple<int, std::int64_t, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& group_name : names) {
      // Sorts by three keys: names containing the query first, then the smallest difference in
      // length, then the name itself. For "color", "Colors" gets (0, 1), "MyColor" (0, 2) and
      // "Size" (1, 1), which is also their final order. An empty query skips the sort and keeps
      // table order.
      const int contains = lower(group_name).find(query) != std::string::npos ? 0 : 1;
      const auto length = static_cast<std::int64_t>(brevane::text::code_point_length(group_name));
      keyed.emplace_back(contains, std::abs(length - query_length), std::move(group_name));
    }
    std::sort(keyed.begin(), keyed.end());
    names.clear();
    for (auto& entry : keyed) names.push_back(std::move(std::get<2>(entry)));
  }
  if (names.size() > limit) names.resize(limit);
  return names;
}

// An unknown group and a group without integer values both give an empty set, so the result alone
// does not tell them apart.
std::set<std::int64_t> AppConstants::valid_values(std::string_view name) const {
  const AppConstGroup* group = groups_.find(lower(name));
  return group ? integers_of(group->values) : std::set<std::int64_t>{};
}

std::map<std::int64_t, std::string> AppConstants::value_names(std::string_view name) const {
  const AppConstGroup* group = groups_.find(lower(name));
  return group ? names_of(group->values) : std::map<std::int64_t, std::string>{};
}

// Flattens the groups into one row per API entry, each with its own copy of the group's allowed
// numbers and names. An entry lacking a text method or an integer argument index produces no row.
std::vector<ConstantArgValidator> AppConstants::validators() const {
  std::vector<ConstantArgValidator> rows;
  for (const auto& [key, group] : groups_) {
    const auto allowed = integers_of(group.values);
    const auto names = names_of(group.values);
    for (const auto& api : group.applicable_apis) {
      const kb::Json& method = kb::field(api, "method");
      const auto arg_index = integer_value(kb::field(api, "arg_index"));
      if (!method.is_string() || !arg_index) continue;
      ConstantArgValidator row{group.name, method.get<std::string>(), *arg_index, {}, allowed, names};
      const kb::Json& receivers = kb::field(api, "receiver_contains");
      // Fragments are stored in lower case, so a receiver has to be lowered before it is compared.
      // Without an array the list stays empty.
      if (receivers.is_array())
        for (const auto& fragment : receivers) row.receiver_contains.push_back(lower(kb::plain_text(fragment)));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

const AppConstants& load_app_constants() {
  // Initialised once even when several threads call at the same time. Later changes to the file
  // are not picked up, and the returned reference stays valid until the process exits.
  static const AppConstants constants = AppConstants::read(APP_CONSTANTS());
  return constants;
}

std::optional<AppConstRecord> app_const_record(std::string_view name, std::string_view contains) {
  return load_app_constants().app_const_record(name, contains);
}
std::vector<AppConstRecord> relevant_app_consts(std::string_view text, std::size_t limit) {
  return load_app_constants().relevant_app_consts(text, limit);
}
std::vector<std::string> nearest_app_consts(std::string_view name, std::size_t limit) {
  return load_app_constants().nearest_app_consts(name, limit);
}
std::set<std::int64_t> valid_values(std::string_view name) { return load_app_constants().valid_values(name); }
std::map<std::int64_t, std::string> value_names(std::string_view name) {
  return load_app_constants().value_names(name);
}
std::vector<ConstantArgValidator> validators() { return load_app_constants().validators(); }

}  // namespace serve::app_const
