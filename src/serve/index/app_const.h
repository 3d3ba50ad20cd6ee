// Application constants: the curated integer constants that ZURAZA methods
// take as plain integer arguments (app_kb/app_constants.jsonl), grouped by
// name, with lookups, task matching, nearest group names and the
// constant-argument validators that code verification checks literals with.
//
//   app_const_record("zurazastampcellenum")  // the "ZurazaStampCellEnum" group, all values
//   relevant_app_consts("fill the stamp cell", 3)
//   validators()                              // one row per group and method argument
//
// The module-level functions read one process-wide mapping loaded on first
// use (a missing or unreadable file gives an empty one) and are safe from any
// thread. AppConstants::read builds a mapping from an explicit file for tools
// and tests.
#pragma once

#include "serve/index/kb_file.h"
#include "serve/index/ordered_map.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace serve::app_const {

namespace fs = std::filesystem;

// KB_DIR/app_kb and the constants file in it, fixed on first use.
const fs::path& APP_KB_DIR();
const fs::path& APP_CONSTANTS();

// One group as the reader keeps it.
struct AppConstGroup {
  std::string name;                      // as written, never empty
  kb::Json version;                      // null when absent
  kb::Json source;                       // null when absent
  std::vector<std::string> aliases;      // the text entries
  std::vector<kb::Json> applicable_apis;  // the object entries, unchanged
  std::vector<kb::Json> values;           // the object entries, unchanged
};

// A group with its selected values; to_json() gives name, version, source,
// aliases, applicable_apis, values, count in that order.
struct AppConstRecord {
  AppConstGroup group;
  std::size_t count = 0;
  kb::Json to_json() const;
};

// Which integers a method argument takes; rows apply to calls whose receiver
// name (lower-cased) contains one of `receiver_contains`.
struct ConstantArgValidator {
  std::string constant;
  std::string method;
  std::int64_t arg_index = 0;  // zero-based positional argument
  std::vector<std::string> receiver_contains;  // lower-cased fragments
  std::set<std::int64_t> allowed;
  std::map<std::int64_t, std::string> names;
};

// The application-constants mapping: lower-cased group name -> group, in
// first-insertion order. Immutable once read.
class AppConstants {
 public:
  // Reads `path`. A missing file, or any OS error while reading, gives an
  // empty mapping; blank lines, undecodable lines and lines without a usable
  // name are skipped.
  static AppConstants read(const fs::path& path);

  const kb::OrderedMap<std::string, AppConstGroup>& groups() const { return groups_; }

  // The group named `name` (letter case ignored) with the values whose name
  // or description contains `contains` (letter case ignored; empty: all).
  std::optional<AppConstRecord> app_const_record(std::string_view name, std::string_view contains = {}) const;
  // The groups whose name, aliases, value names or value aliases occur in the
  // task text, file order, at most `limit`.
  std::vector<AppConstRecord> relevant_app_consts(std::string_view text, std::size_t limit = 3) const;
  // Group names: containing the query first, then by length distance, then
  // by name; the first `limit` in file order for an empty query.
  std::vector<std::string> nearest_app_consts(std::string_view name, std::size_t limit = 8) const;
  std::set<std::int64_t> valid_values(std::string_view name) const;
  std::map<std::int64_t, std::string> value_names(std::string_view name) const;
  // Rebuilt on every call.
  std::vector<ConstantArgValidator> validators() const;

 private:
  kb::OrderedMap<std::string, AppConstGroup> groups_;
};

// The process-wide mapping, read from APP_CONSTANTS() on first use.
const AppConstants& load_app_constants();

std::optional<AppConstRecord> app_const_record(std::string_view name, std::string_view contains = {});
std::vector<AppConstRecord> relevant_app_consts(std::string_view text, std::size_t limit = 3);
std::vector<std::string> nearest_app_consts(std::string_view name, std::size_t limit = 8);
std::set<std::int64_t> valid_values(std::string_view name);
std::map<std::int64_t, std::string> value_names(std::string_view name);
std::vector<ConstantArgValidator> validators();

}  // namespace serve::app_const
