/*
 * Reads the list of symbols found in an installed build, together with its optional manifest, and
 * compares it with the symbols held by the index. Loading turns each row's key into a lower-case,
 * trimmed text, and both lookups and the report match on that form, so every key must be built the
 * same way before it is compared. The manifest only adds provenance to the report and never
 * affects a symbol's status. Without a surface file the answers stay "unknown" instead of counting
 * symbols as missing.
 */
#include "serve/index/build_drift.h"

#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"
#include "serve/index/index.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace serve::build_drift {
namespace {

using brevane::text::lower;
using brevane::text::strip;

// The manifest beside the surface; an unreadable or undecodable one counts
// as an empty object.
kb::Json read_manifest(const fs::path& path) {
  if (!kb::path_exists(path)) return kb::Json::object();
  try {
    auto manifest = kb::parse_json_text(kb::read_text_file(path));
    if (manifest && manifest->is_object()) return *manifest;
  } catch (const std::system_error&) {
  }
  return kb::Json::object();
}

// Text of any other JSON type counts as absent, so the report later shows null for it.
std::optional<std::string> optional_text(const kb::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

void apply_manifest(BuildSurface& bs, const kb::Json& manifest) {
  bs.generated_at = optional_text(kb::field(manifest, "generated_at"));
  bs.bin_dir = optional_text(kb::field(manifest, "bin_dir"));
  const kb::Json& counts = kb::field(manifest, "counts");
  if (counts.is_object()) {
    // Entries that are not integers, such as 12.5 or "12", are skipped one by one, and the rest
    // are still kept.
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->is_number_integer()) bs.counts.insert_or_assign(it.key(), it->get<std::int64_t>());
  }
  const kb::Json& sources = kb::field(manifest, "sources");
  if (!sources.is_array()) return;
  for (const auto& source : sources) {
    std::string name = kb::text_field(source, "library");
    // The file name stands in only when the library name is missing, empty or not text. A source
    // without a digest is dropped, and a repeated name keeps the last digest.
    if (name.empty()) name = kb::text_field(source, "file");
    std::string digest = kb::text_field(source, "sha256");
    if (!name.empty() && !digest.empty()) bs.typelib_shas.insert_or_assign(name, std::move(digest));
  }
}

// The keys may arrive in hash order, so sorting makes the examples repeatable. Only the smallest
// max_examples keys are put in order, which is cheaper than sorting a long list; a limit of 0
// gives an empty list.
std::vector<std::string> sorted_examples(std::vector<std::string> keys, std::size_t max_examples) {
  const std::size_t count = std::min(max_examples, keys.size());
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count), keys.end());
  keys.resize(count);
  return keys;
}

}  // namespace

BuildSurface BuildSurface::load(const fs::path& path) {
  const fs::path surface_path =
      path.empty() ? config::settings().KB_DIR / "graph" / std::string(BUILD_SURFACE) : path;
  BuildSurface bs;
  if (!kb::path_exists(surface_path)) return bs;
  // Set before any row is read: an existing file without usable keys still answers "kb_only", not
  // "unknown".
  bs.available = true;
  kb::for_each_json_line_in_file(surface_path, {}, [&](kb::Json&& row, std::size_t) {
    const std::string key = lower(strip(kb::text_field(row, "key")));
    if (!key.empty()) bs.keys.add(key);
  });
  bs.keys.shrink_to_fit();
  apply_manifest(bs, read_manifest(surface_path.parent_path() / std::string(BUILD_MANIFEST)));
  return bs;
}

std::string BuildSurface::status_for(std::string_view key) const {
  if (!available) return std::string(STATUS_UNKNOWN);
  return std::string(keys.find(lower(strip(key))) != TextTable::NONE ? STATUS_BUILD_CONFIRMED : STATUS_KB_ONLY);
}

std::string normalize_key(std::string_view kind, std::span<const std::string_view> parts) {
  std::vector<std::string_view> kept;
  for (auto part : parts)
    if (!part.empty()) kept.push_back(part);
  // Empty parts are dropped before the kind matters, so a member given as {"", "Angle"} becomes
  // "angle", without a leading dot.
  if (kept.empty()) return {};
  if (kind != "enum_value" && kind != "member") return lower(kept.front());
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '.';
    joined += kept[i];
  }
  return lower(joined);
}

std::string normalize_key(std::string_view kind, std::initializer_list<std::string_view> parts) {
  return normalize_key(kind, std::span<const std::string_view>(parts.begin(), parts.size()));
}

kb::Json drift_report(const verify::Index& ix, const BuildSurface& bs, std::size_t max_examples) {
  kb::Json report = kb::Json::object();
  report["available"] = bs.available;
  if (!bs.available) {
    report["status"] = STATUS_UNKNOWN;
    return report;
  }
  std::unordered_set<std::string> kb_keys;
  kb_keys.reserve(ix.members().size() + ix.types().size());
  // Overloads share one (owner, name) entry, so a member with three nodes counts as one symbol.
  // The map keys are already lower-cased, and joining with a dot matches the surface's form.
  for (const auto& [key, nodes] : ix.members()) kb_keys.insert(std::string(key.owner) + "." + std::string(key.name));
  for (const auto& [key, node] : ix.types()) kb_keys.insert(key);
  for (const auto& [enum_key, values] : ix.enums())
    for (const auto& [value_key, node] : values) kb_keys.insert(enum_key + "." + value_key);

  std::size_t confirmed = 0;
  std::vector<std::string> kb_only, build_extra;
  for (const auto& key : kb_keys) {
    if (bs.keys.find(key) != TextTable::NONE) {
      ++confirmed;
    } else {
      kb_only.push_back(key);
    }
  }
  for (const std::string_view key : bs.keys)
    if (!kb_keys.count(std::string(key))) build_extra.emplace_back(key);

  // Build symbols unknown to the index do not change the status. With index keys {a, a.b} and
  // build keys {a, a.c}, confirmed is 1, "a.b" is kb_only, "a.c" is build_extra and the status is
  // "kb_only".
  report["status"] = kb_only.empty() ? STATUS_BUILD_CONFIRMED : STATUS_KB_ONLY;
  report["generated_at"] = bs.generated_at ? kb::Json(*bs.generated_at) : kb::Json();
  report["bin_dir"] = bs.bin_dir ? kb::Json(*bs.bin_dir) : kb::Json();
  kb::Json shas = kb::Json::object();
  for (const auto& [name, digest] : bs.typelib_shas) shas[name] = digest;
  report["typelib_shas"] = std::move(shas);
  kb::Json counts = kb::Json::object();
  counts["kb_symbols"] = kb_keys.size();
  counts["build_symbols"] = bs.keys.size();
  counts["confirmed"] = confirmed;
  // The totals must be taken before the vectors are moved into sorted_examples below, and they
  // count every key even when the examples are cut.
  counts["kb_only"] = kb_only.size();
  counts["build_extra"] = build_extra.size();
  report["counts"] = std::move(counts);
  report["kb_only_examples"] = sorted_examples(std::move(kb_only), max_examples);
  report["build_extra_examples"] = sorted_examples(std::move(build_extra), max_examples);
  return report;
}

}  // namespace serve::build_drift
