// The CSV reader of the GOST catalogue files (inventory, catalogue lists,
// reference edges): the first record names the columns, every later record
// becomes one row.
//
// Comma-separated; a cell may be quoted, "" inside quotes is one quote, and a
// quoted cell may span lines; LF, CR LF and CR end records; nothing is
// trimmed and a byte-order mark is kept as text. Blank lines are skipped. A
// record shorter than the header gives null for its missing columns; cells
// beyond the header belong to no column and are dropped.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace serve::gost_kb {

// One catalogue row: column name to cell text, in header order.
using Row = nlohmann::ordered_json;

std::vector<Row> parse_csv(std::string_view text);

// The rows of a catalogue file; a file that cannot be read gives no rows,
// lines that are not valid UTF-8 are left out (read_optional_text).
std::vector<Row> _read_csv(const std::filesystem::path& path);

// The cell as text: empty when the column is missing or null.
std::string cell(const Row& row, std::string_view column);

}  // namespace serve::gost_kb
