// The coclass side file graph/cast_groups.jsonl: which interfaces each COM
// coclass implements. Read three ways: coclass groups with the group count of
// each interface (for cast bridges), coclass records (for coclass lookups),
// and the co-implementation map (sibling interfaces for member listings).
//
//   auto groups = _load_cast_groups();        // settings' CAST_GROUPS, cached
//   groups->counts.at("IPart7")               // groups that hold IPart7
//   load_coimpl()->at("IPart7")               // {"IModelObject", ...}
//
// The read_* functions take an explicit path and cache nothing. The load_*
// functions read the configured file once per process: a missing file, and
// one whose bytes are not UTF-8, is cached as no data; an operating-system
// error gives no data for that call only. Blank lines, undecodable lines and
// lines that are not JSON objects are skipped one by one. Thread-safe;
// cached values are shared and read-only.
#pragma once

#include "serve/graph/single_entry_cache.h"
#include "serve/graph/string_hash.h"
#include "serve/index/kb_file.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace serve::graph_search {

namespace fs = std::filesystem;

struct CastGroups {
  // The distinct interfaces of each row with at least two, in file order.
  std::vector<std::vector<std::string>> groups;
  // Interface name (exact) -> number of groups that hold it.
  StringMap<std::int64_t> counts;

  // The group count of `name`, 0 when it is in no group.
  std::int64_t count_of(std::string_view name) const;
};

// One usable row: the stored coclass and library, and the distinct
// interfaces (at least one).
struct CoclassGroupRecord {
  kb::Json coclass;  // as stored; null when absent
  kb::Json library;  // as stored; null when absent
  std::vector<std::string> interfaces;
};
using CoclassGroupRecords = std::vector<CoclassGroupRecord>;

// Interface name (exact) -> the other interfaces that share a group with it,
// in code-point order without repeats.
using CoImplMap = StringMap<std::vector<std::string>>;

// Explicit-path readers: a missing file gives empty data; an operating-system
// error throws std::system_error; non-UTF-8 bytes throw kb::NotUtf8Error.
CastGroups read_cast_groups(const fs::path& path);
CoclassGroupRecords read_cast_group_records(const fs::path& path);
CoImplMap coimpl_from(const CastGroups& groups);

// Process-wide caches over settings().CAST_GROUPS.
std::shared_ptr<const CastGroups> _load_cast_groups();
// As above, telling whether the value is the cached entry (false after an
// operating-system error).
Fill<CastGroups> cast_groups_entry();
std::shared_ptr<const CoclassGroupRecords> load_cast_group_records();
std::shared_ptr<const CoImplMap> load_coimpl();

}  // namespace serve::graph_search
