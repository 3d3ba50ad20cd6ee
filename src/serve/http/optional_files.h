// The optional knowledge-base files that hold nothing the service can use
// (missing, empty, a folder, unreadable): the service goes on without their
// data, warns once per file when it loads the knowledge base, and lists them
// in /healthz and /v1/manifest as `missing_optional_files`.
//
//   OptionalFiles files;
//   files.check(std::cerr);   // "warning: optional knowledge-base file recipes/recipes.jsonl is missing ..."
//   files.to_json();          // [{"name": "recipes/recipes.jsonl", "reason": "missing"}]
//
// Thread-safe: check and to_json may run on several threads at once.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace serve::api {

struct MissingOptionalFile {
  std::string name;    // relative to the knowledge-base folder, for example "graph/cast_groups.jsonl"
  std::string reason;  // "missing", "empty", "a folder", "unreadable: <cause>"
  std::filesystem::path path;  // where the service looked; only in the warning
};

// The optional files of the configured knowledge base (coclass groups,
// validation results, application constants, recipes) that hold nothing,
// in that order; each path as the readers take it.
std::vector<MissingOptionalFile> missing_optional_files();

class OptionalFiles {
 public:
  // Checks the files anew, writes one warning line per file that holds
  // nothing to `log` and keeps the list.
  void check(std::ostream& log);
  // The kept list: an array of {"name", "reason"} objects, empty before
  // the first check.
  nlohmann::ordered_json to_json() const;

 private:
  mutable std::mutex mutex_;
  std::vector<MissingOptionalFile> files_;
};

}  // namespace serve::api
