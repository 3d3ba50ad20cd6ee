// The four tables of the columnar knowledge-base export: which graph file
// feeds each, and how every record becomes one row of text and integer
// columns plus the record itself as canonical JSON text.
//
//   auto nodes = build_nodes(kb / "graph");   // columns id, kind, ..., raw_json
//   nodes.front().size()                      // rows, one per record
//
// Reading is strict: a line that is not a JSON object, or a file that is not
// UTF-8, throws serve::kb::KnowledgeBaseFormatError naming the file and line.
// Stateless; safe from any thread.
#pragma once

#include "scripts/parquet/parquet_writer.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace scripts::build_parquet {

namespace fs = std::filesystem;

using Table = std::vector<parquet::Column>;

// A required graph file that does not exist.
class MissingInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rows of each table in file order. The first two need their file; the
// optional ones give a table of no rows when their file is missing.
Table build_nodes(const fs::path& graph_dir);
Table build_edges(const fs::path& graph_dir);
Table build_cast_groups(const fs::path& graph_dir);
Table build_validation(const fs::path& graph_dir);

std::size_t row_count(const Table& table);

// The column text of one value: "" for null, strings as they are, integers
// in decimal, "True"/"False", other numbers in their shortest round-trip
// form, objects and arrays as canonical JSON.
std::string column_text(const nlohmann::ordered_json& value);

// The record with the keys of every object sorted by code point, ", " and
// ": " separators, non-ASCII characters as themselves.
std::string canonical_json(const nlohmann::ordered_json& value);

// required_param_count as a whole number; 0 for absent and false-like
// values. Throws std::invalid_argument for a value that is no whole number.
std::int64_t whole_number(const nlohmann::ordered_json& value);

}  // namespace scripts::build_parquet
