// The application-constants builder and checker: turns the curated source
// app_constants.json into app_constants.jsonl (one compact group per line,
// every group checked and normalised on the way), and re-checks an
// existing app_constants.jsonl.
//
//   auto groups = build(kb / "app_kb/source/app_constants.json", kb / "app_kb/app_constants.jsonl");
//   auto records = validate(kb / "app_kb/app_constants.jsonl");   // as read
//
// A failed check throws AppConstantsError with the message of the first
// fault, before anything is written; an existing output stays byte for byte.
// Unreadable files throw std::system_error, bytes that are not UTF-8
// serve::kb::KnowledgeBaseFormatError. Stateless; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace scripts::build_app_kb {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class AppConstantsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The normalised group records in source order, also written to `output`
// (its folder created when missing).
std::vector<Json> build(const fs::path& source, const fs::path& output);

// The records of the file as they were read, in file order, after checking
// each by the group rules (located by line number) and that no two group
// names repeat ignoring case.
std::vector<Json> validate(const fs::path& path);

// The normalised form of one group; `index` goes into the location text
// "groups[<index>]".
Json normalize_group(const Json& group, std::size_t index);

// One output line's text (compact JSON, no line break).
std::string group_line(const Json& record);

// The sum of the lengths of the records' `values` arrays.
std::size_t value_count(const std::vector<Json>& records);

}  // namespace scripts::build_app_kb
