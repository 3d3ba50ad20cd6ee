/*
 * Turns the stored values of one enumeration into sorted JSON records. Each node is filtered by
 * text, copied into a record and kept in a Row beside its sort number and name; after sorting,
 * only the records are moved out.
 */
#include "serve/graph/enum_value_records.h"

#include "brevane/text/unicode.h"
#include "serve/graph/kb_lines.h"

#include <algorithm>
#include <cstdint>

namespace serve::graph_search {
namespace {

std::string text_of(const kb::Json& value) { return truthy(value) ? kb::plain_text(value) : std::string(); }

// The value's sort number: an integer (a boolean as 0 or 1), else 0.
std::int64_t sort_value(const kb::Json& value) {
  // Booleans are handled first so that true sorts as 1 and false as 0, whatever integer_value
  // makes of them.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return kb::integer_value(value).value_or(0);
}

}  // namespace

std::vector<nlohmann::ordered_json> enum_value_records(const serve::verify::Index& ix, std::string_view enum_name,
                                                       std::string_view contains) {
  struct Row {
    std::int64_t value;
    std::string name;
    nlohmann::ordered_json record;
  };
  std::vector<Row> rows;
  const auto* values = ix.enums().find(brevane::text::lower(enum_name));
  if (!values) return {};
  const std::string needle = brevane::text::lower(contains);
  for (const auto& [key, node] : *values) {
    const std::string name = text_of(kb::field(node, "name"));
    // An empty needle skips the filter, so the description is only converted to text when there is
    // something to look for.
    if (!needle.empty()) {
      const std::string description = text_of(kb::field(node, "description"));
      if (brevane::text::lower(name).find(needle) == std::string::npos &&
          brevane::text::lower(description).find(needle) == std::string::npos) {
        continue;
      }
    }
    nlohmann::ordered_json record;
    record["name"] = name;
    // Value, description and type library are copied as stored, so they may be null, while the
    // name is always text.
    record["value"] = kb::field(node, "value");
    record["description"] = kb::field(node, "description");
    record["source_typelib"] = kb::field(node, "source_typelib");
    rows.push_back({sort_value(kb::field(node, "value")), name, std::move(record)});
  }
  // Values 2 "b", 1 "z" and 1 "a" come out as "a", "z", "b". A value that is not an integer sorts
  // as 0, after negative values and before positive ones.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.value != b.value ? a.value < b.value : a.name < b.name;
  });
  std::vector<nlohmann::ordered_json> out;
  for (auto& row : rows) out.push_back(std::move(row.record));
  return out;
}

}  // namespace serve::graph_search
