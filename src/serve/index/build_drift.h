// The installed-build surface: which API symbols the ZURAZA build on this
// host really has (written offline as graph/build_surface.jsonl with its
// provenance graph/build_manifest.json), the build status of one symbol, and
// the drift report comparing the whole knowledge base with that build.
//
//   auto bs = BuildSurface::load(kb / "graph" / BUILD_SURFACE);
//   bs.status_for(normalize_key("member", {"IRotated", "Angle"}))  // "build_confirmed"
//   drift_report(ix, ix.build_surface())   // {"available": true, "status": ..., ...}
//
// A BuildSurface is built once and read-only afterwards; reading it from
// several threads is safe.
#pragma once

#include "serve/foundation/text_table.h"
#include "serve/index/kb_file.h"
#include "serve/index/ordered_map.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace serve::verify {
class Index;
}

namespace serve::build_drift {

namespace fs = std::filesystem;

inline constexpr std::string_view BUILD_SURFACE = "build_surface.jsonl";
inline constexpr std::string_view BUILD_MANIFEST = "build_manifest.json";
inline constexpr std::string_view STATUS_BUILD_CONFIRMED = "build_confirmed";
inline constexpr std::string_view STATUS_KB_ONLY = "kb_only";
inline constexpr std::string_view STATUS_UNKNOWN = "unknown";

// How many keys of each side the drift report lists by default.
inline constexpr std::size_t DEFAULT_MAX_EXAMPLES = 50;

struct BuildSurface {
  // True once a surface file was found, even an empty one.
  bool available = false;
  // Normalised keys (lower-case, trimmed): "itype", "itype.member", "enum.value".
  TextTable keys;
  // Type library name (or its file name) -> lower-case hex SHA-256, manifest order.
  kb::OrderedMap<std::string, std::string> typelib_shas;
  std::optional<std::string> generated_at;
  std::optional<std::string> bin_dir;
  // The manifest's records per kind, manifest order.
  kb::OrderedMap<std::string, std::int64_t> counts;

  // Reads the surface file at `path` (empty: graph/build_surface.jsonl under
  // the configured KB_DIR) and the manifest beside it. A missing surface file
  // gives an unavailable surface. Blank or non-JSON lines and manifest
  // problems degrade silently; an OS error on the existing surface file
  // throws std::system_error, bytes that are not UTF-8 throw
  // kb::KnowledgeBaseFormatError.
  static BuildSurface load(const fs::path& path = {});

  // "build_confirmed" or "kb_only" for the key (trimmed, lower-cased here);
  // "unknown" when no surface is available.
  std::string status_for(std::string_view key) const;
};

// The build-surface key of a symbol: the non-empty parts, joined with "." for
// "member" and "enum_value", the first part alone for any other kind,
// lower-cased; empty text when every part is empty.
std::string normalize_key(std::string_view kind, std::span<const std::string_view> parts);
std::string normalize_key(std::string_view kind, std::initializer_list<std::string_view> parts);

// The drift report of the index's symbols against `bs` (key order fixed):
// {"available": false, "status": "unknown"} without a surface, else
// available, status, generated_at, bin_dir, typelib_shas, counts
// (kb_symbols, build_symbols, confirmed, kb_only, build_extra),
// kb_only_examples, build_extra_examples (sorted, at most max_examples each).
kb::Json drift_report(const verify::Index& ix, const BuildSurface& bs,
                      std::size_t max_examples = DEFAULT_MAX_EXAMPLES);

}  // namespace serve::build_drift
