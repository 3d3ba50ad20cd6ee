// Damage to the knowledge base that the service goes on with, checked when
// it loads the knowledge base and warned about once per file:
// - optional files that hold nothing it can use (missing, empty, a folder,
//   unreadable, not UTF-8): the service goes on without their data; listed
//   in /healthz and /v1/manifest as `missing_optional_files`;
// - the edges file and optional files with lines that do not parse (a file
//   cut mid-line, a malformed line): read without those lines; listed in
//   /healthz as `damaged_files` with the number of lines skipped.
//
//   OptionalFiles files;
//   files.check(std::cerr);   // "warning: optional knowledge-base file recipes/recipes.jsonl is missing ..."
//   files.to_json();          // [{"name": "recipes/recipes.jsonl", "reason": "missing"}]
//   files.damaged_json();     // [{"name": "graph/static_edges.jsonl", "skipped_lines": 2}]
//
// Thread-safe: check and the readers may run on several threads at once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace serve::api {

struct MissingOptionalFile {
  std::string name;    // relative to the knowledge-base folder, for example "graph/cast_groups.jsonl"
  std::string reason;  // "missing", "empty", "a folder", "unreadable: <cause>", "not valid UTF-8"
  std::filesystem::path path;  // where the service looked; only in the warning
};

struct DamagedFile {
  std::string name;  // as MissingOptionalFile::name
  std::size_t skipped_lines = 0;
  std::filesystem::path path;  // only in the warning
};

struct KnowledgeBaseDamage {
  std::vector<MissingOptionalFile> missing;
  std::vector<DamagedFile> damaged;
};

// The damage of the configured knowledge base: the optional files (coclass
// groups, validation results, application constants, recipes) that hold
// nothing, in that order; then the edges file and those optional files
// whose readers skip lines, in the same order. Each path as the readers take it.
KnowledgeBaseDamage knowledge_base_damage();

class OptionalFiles {
 public:
  // Checks the files anew, writes one warning line per damaged file to
  // `log` and keeps the lists.
  void check(std::ostream& log);
  // The kept lists, empty before the first check: {"name", "reason"} and
  // {"name", "skipped_lines"} objects.
  nlohmann::ordered_json to_json() const;
  nlohmann::ordered_json damaged_json() const;

 private:
  mutable std::mutex mutex_;
  KnowledgeBaseDamage damage_;
};

}  // namespace serve::api
