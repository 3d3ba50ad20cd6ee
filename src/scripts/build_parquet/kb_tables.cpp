/*
 * Turns JSON-lines graph files into column tables held in memory. A list of ColumnSpec entries
 * describes each table: build_table makes one empty column for each entry, then appends one value
 * to each column for each record, so the columns stay equally long and index i means the same
 * column in the specs and in the table. The public build functions differ only in their file,
 * their column list and whether a missing file is an error.
 */
#include "scripts/build_parquet/kb_tables.h"

#include "brevane/text/json_text.h"
#include "brevane/text/lines.h"
#include "brevane/text/number.h"
#include "serve/foundation/json_lines.h"

#include <cmath>
#include <functional>
#include <limits>

namespace scripts::build_parquet {

namespace {

using Json = nlohmann::ordered_json;

// whole_number is the one kind stored as 64-bit integers; the other three are stored as strings.
// empty_table and append_row must agree on this, because std::get throws when the column holds the
// other alternative.
enum class Cell { text, whole_number, json_list, raw_json };

struct ColumnSpec {
  std::string name;
  Cell cell = Cell::text;
};

// The order of the entries is the order of the columns in the table.
const std::vector<ColumnSpec> NODE_COLUMNS = {
    {"id"}, {"kind"}, {"name"}, {"owner"}, {"member_kind"}, {"source_typelib"}, {"doc_topic_id"}, {"description"},
    {"raw_json", Cell::raw_json}};
const std::vector<ColumnSpec> EDGE_COLUMNS = {
    {"id"}, {"kind"}, {"from"}, {"to"}, {"member"}, {"member_kind"}, {"source"},
    {"required_param_count", Cell::whole_number}, {"risk"}, {"raw_json", Cell::raw_json}};
const std::vector<ColumnSpec> CAST_GROUP_COLUMNS = {
    {"coclass"}, {"library"}, {"interfaces_json", Cell::json_list}, {"raw_json", Cell::raw_json}};
const std::vector<ColumnSpec> VALIDATION_COLUMNS = {
    {"capability_id"}, {"result"}, {"message"}, {"hresult"}, {"zuraza_version"}, {"timestamp"},
    {"raw_json", Cell::raw_json}};

// The key of a column: interfaces_json reads interfaces; the others read
// the key of their own name.
std::string key_of(const ColumnSpec& spec) { return spec.cell == Cell::json_list ? "interfaces" : spec.name; }

// An absent key yields a shared static null, so it gives the same cell as an explicit null.
// Otherwise the reference points into record and lives only as long as record does.
const Json& field(const Json& record, const std::string& key) {
  static const Json null_value;
  const auto it = record.find(key);
  return it == record.end() ? null_value : *it;
}

// Calls visit(record) for each JSON object line of a strictly read file.
void for_each_record(const fs::path& path, const std::function<void(const Json&)>& visit) {
  // The lines are views into this string, so it has to stay alive and unchanged through the loop.
  const std::string text = serve::kb::read_utf8_file(path);
  std::size_t number = 0;
  for (std::string_view line : brevane::text::split_universal_lines(text)) {
    // Blank lines are counted too, so an error gives the real line of the file: with a record, a
    // blank line and then a bad line, the message says 3.
    ++number;
    if (serve::kb::is_blank(line)) continue;
    const auto record = brevane::text::parse_json_text(line);
    // The null test comes first because a line that fails to parse has no value to ask. A line
    // such as [1, 2] parses but is still rejected.
    if (!record || !record->is_object()) {
      throw serve::kb::KnowledgeBaseFormatError(path.string() + ":" + std::to_string(number) + ": " +
                                                (record ? "not a JSON object" : "not valid JSON"));
    }
    visit(*record);
  }
}

// The columns exist before any record is read, so a missing optional file still gives a table with
// its full column list and a row count of 0.
Table empty_table(const std::vector<ColumnSpec>& specs) {
  Table table;
  for (const ColumnSpec& spec : specs) {
    if (spec.cell == Cell::whole_number) table.push_back({spec.name, std::vector<std::int64_t>{}});
    else table.push_back({spec.name, std::vector<std::string>{}});
  }
  return table;
}

void append_row(Table& table, const std::vector<ColumnSpec>& specs, const Json& record, const fs::path& path) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Json& value = field(record, key_of(specs[i]));
    switch (specs[i].cell) {
      case Cell::text: std::get<0>(table[i].values).push_back(column_text(value)); break;
      // Takes the whole record, not the value looked up above, so a key named raw_json in the
      // record has no special effect.
      case Cell::raw_json: std::get<0>(table[i].values).push_back(canonical_json(record)); break;
      case Cell::json_list:
        // An absent, null or empty list becomes "[]", so the cell still holds JSON text. Other
        // values go through dumps directly, which leaves object keys in the order of the record,
        // unlike canonical_json.
        std::get<0>(table[i].values).push_back(brevane::text::truthy(value) ? brevane::text::dumps(value) : "[]");
        break;
      case Cell::whole_number:
        // whole_number knows neither the file nor the column, so both are put in front of its
        // message, which then ends like "static_edges.jsonl: required_param_count: not a whole
        // number: [1]".
        try {
          std::get<1>(table[i].values).push_back(whole_number(value));
        } catch (const std::invalid_argument& error) {
          throw serve::kb::KnowledgeBaseFormatError(path.string() + ": " + specs[i].name + ": " + error.what());
        }
        break;
    }
  }
}

Table build_table(const fs::path& path, const std::vector<ColumnSpec>& specs) {
  Table table = empty_table(specs);
  for_each_record(path, [&](const Json& record) { append_row(table, specs, record, path); });
  return table;
}

Table build_required(const fs::path& path, const std::vector<ColumnSpec>& specs) {
  if (!brevane::text::path_exists(path)) throw MissingInputError("missing required input: " + path.string());
  return build_table(path, specs);
}

Table build_optional(const fs::path& path, const std::vector<ColumnSpec>& specs) {
  if (!brevane::text::path_exists(path)) return empty_table(specs);
  return build_table(path, specs);
}

}  // namespace

Table build_nodes(const fs::path& graph_dir) { return build_required(graph_dir / "static_nodes.jsonl", NODE_COLUMNS); }
Table build_edges(const fs::path& graph_dir) { return build_required(graph_dir / "static_edges.jsonl", EDGE_COLUMNS); }
Table build_cast_groups(const fs::path& graph_dir) {
  return build_optional(graph_dir / "cast_groups.jsonl", CAST_GROUP_COLUMNS);
}
Table build_validation(const fs::path& graph_dir) {
  return build_optional(graph_dir / "validation_results.jsonl", VALIDATION_COLUMNS);
}

// The first column can speak for all of them, because append_row adds one value to each column for
// each record.
std::size_t row_count(const Table& table) { return table.empty() ? 0 : table.front().size(); }

std::string column_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::object:
    case Json::value_t::array: return canonical_json(value);
    default: return brevane::text::dumps(value);
  }
}

// The conversion rebuilds nested objects as well: {"b": 1, "a": {"d": 2, "c": 3}} becomes {"a":
// {"c": 3, "d": 2}, "b": 1}.
std::string canonical_json(const Json& value) {
  // nlohmann::json keeps object keys in a std::map: sorted by UTF-8 bytes,
  // which is code-point order.
  return brevane::text::dumps(nlohmann::json(value));
}

std::int64_t whole_number(const Json& value) {
  // False-like values leave here, so a boolean that reaches the switch is true and counts as 1.
  if (!brevane::text::truthy(value)) return 0;
  switch (value.type()) {
    case Json::value_t::boolean: return 1;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    // The parser of nlohmann::json stores non-negative integers as unsigned, so ordinary counts
    // take this case. A value above 9223372036854775807 breaks out to the throw instead of
    // wrapping to a negative number.
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
      // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2. The range test has to come
      // before the cast, since casting a double outside the int64 range is undefined; -2^63 itself
      // fits, so the lower bound is allowed.
      const double number = std::trunc(value.get<double>());
      // 2^63 is the first double above the int64 range.
      if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0) break;
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::string:
      if (auto parsed = brevane::text::parse_int(value.get<std::string>())) return *parsed;
      break;
    default: break;
  }
  // Each break above ends here: numbers out of range or not finite, text that parse_int rejects,
  // and arrays or objects that are not empty.
  throw std::invalid_argument("not a whole number: " + brevane::text::dumps(value));
}

}  // namespace scripts::build_parquet
