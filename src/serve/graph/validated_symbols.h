// The Owner.Member symbols proven by passed live runs, from the `message` of
// every graph/validation_results.jsonl row whose `result` is "ok". The path
// scorer and the hybrid retrieval prefer them in ties.
//
//   load_validated_symbols()->count("IPart7.Update")
//
// read_validated_symbols takes an explicit path and caches nothing.
// load_validated_symbols reads settings().VALIDATION_RESULTS once per
// process: a missing file, and one whose bytes are not UTF-8, is cached as
// the empty set; an operating-system error gives the empty set for that call
// only. Throws kb::KnowledgeBaseFormatError (nothing cached) for a line that
// is JSON but not an object, or a `message` that is not text.
// Thread-safe; the cached set is shared and read-only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

namespace serve::graph_search {

namespace fs = std::filesystem;

using ValidatedSymbols = std::unordered_set<std::string>;

// Missing file: empty set. An operating-system error throws std::system_error.
ValidatedSymbols read_validated_symbols(const fs::path& path);

std::shared_ptr<const ValidatedSymbols> load_validated_symbols();

}  // namespace serve::graph_search
