/*
 * Keeps compile verdicts in a JSON Lines file and serves them from a map held in memory. A caller
 * builds a key from the graph token, the backend and a path signature, looks it up in the map from
 * load, and hands new results to append, which writes them and drops the map so that the next load
 * reads the file again. A file that is absent or cannot be read yields an empty map.
 */
#include "serve/compiler/oracle_cache.h"

#include "brevane/text/digest.h"
#include "brevane/text/json_text.h"
#include "brevane/text/lines.h"
#include "serve/compiler/toolchain.h"
#include "serve/foundation/config.h"
#include "serve/index/kb_file.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace serve::compiler_oracle {

namespace {

constexpr const char* CACHE_FILE = "compiler_path_cache.jsonl";
constexpr const char* KEY_SCHEME = "v2";

// The path's text, then "|size|mtime_ns" when the file can be queried.
std::string file_stamp(const fs::path& path) {
  std::string stamp = path.string();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    // Seconds and nanoseconds join in one integer: 5 s and 7 ns give 5000000007, so rewrites
    // within the same second can still differ.
    const long long mtime_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    stamp += "|" + std::to_string(static_cast<long long>(info.st_size)) + "|" + std::to_string(mtime_ns);
  }
  return stamp;
}

std::optional<CacheRow> decode_row(std::string_view line) {
  auto row = serve::kb::parse_json_text(line);
  if (!row || !row->is_object()) return std::nullopt;
  const auto& key = serve::kb::field(*row, "key");
  // A null, false or empty-string key makes the row unusable, as does a `valid` that is not a
  // boolean; diagnostics are optional.
  const bool key_empty = key.is_null() || (key.is_boolean() && !key.get<bool>()) ||
                         (key.is_string() && key.get_ref<const std::string&>().empty());
  const auto& valid = serve::kb::field(*row, "valid");
  if (key_empty || !valid.is_boolean()) return std::nullopt;
  OracleResult result{"cached", valid.get<bool>(), {}};
  const auto& diagnostics = serve::kb::field(*row, "diagnostics");
  if (diagnostics.is_array()) {
    for (const auto& text : diagnostics) result.diagnostics.push_back(serve::kb::plain_text(text));
  }
  return CacheRow{serve::kb::plain_text(key), std::move(result)};
}

// The whole lines among the last `limit` bytes of `file` (all of a smaller file).
std::string read_tail(const fs::path& file, std::uintmax_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  const std::uintmax_t size = fs::file_size(file);
  // From the byte before the last `limit`, so a line starting right at the cut is kept.
  const std::uintmax_t start = size > limit ? size - limit - 1 : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file can shrink between the size query and the read; without this cut the text would end
  // in zero bytes.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (start == 0) return text;
  // The cut may fall inside a line, so everything through the first line break is dropped. With
  // 100 bytes and a limit of 10, reading starts at byte 89; a line feed there leaves bytes 90 to
  // 99.
  const std::size_t line_end = text.find_first_of("\r\n");
  return line_end == std::string::npos ? std::string() : text.substr(line_end + 1);
}

}  // namespace

OracleCache::OracleCache(OracleCacheSetup setup) : setup_(std::move(setup)) {}

const std::string& OracleCache::kb_token() {
  std::call_once(token_once_, [this] {
    // The manifest's bytes (none for an empty file), or its path when it
    // cannot be read.
    std::string fed =
        serve::kb::read_text_file_if_readable(setup_.graph_manifest).value_or(setup_.graph_manifest.string());
    // The path text is part of each stamp, so moving the graph files changes the token, and with
    // it the keys, even when their contents stay the same.
    fed += file_stamp(setup_.graph_nodes);
    fed += file_stamp(setup_.graph_edges);
    token_ = brevane::text::sha1_hex(fed).substr(0, 16);
  });
  return token_;
}

fs::path OracleCache::path() const {
  if (setup_.env) {
    if (auto value = setup_.env("ZURAZA_COMPILER_RERANK_CACHE")) return fs::path(*value);
  }
  return setup_.root / ".tmp" / CACHE_FILE;
}

std::string OracleCache::key(const std::string& signature) {
  const std::string backend = setup_.backend ? setup_.backend() : std::string();
  return brevane::text::sha1_hex(std::string(KEY_SCHEME) + "|" + kb_token() + "|" + backend + "|" + signature);
}

std::shared_ptr<const CacheMap> OracleCache::read_file() const {
  auto map = std::make_shared<CacheMap>();
  const fs::path file = path();
  std::error_code error;
  if (file.empty() || !fs::is_regular_file(file, error)) return map;
  std::string text;
  try {
    text = read_tail(file, setup_.max_read_bytes);
  } catch (const std::exception&) {
    return map;
  }
  // A line that is not a usable row is skipped; the rows after it still
  // count. From the end, so that a later line of a key wins.
  const std::vector<std::string_view> lines = brevane::text::split_universal_lines(text);
  for (auto line = lines.rbegin(); line != lines.rend() && map->size() < setup_.max_entries; ++line) {
    if (serve::kb::is_blank(*line)) continue;
    // emplace leaves an existing entry alone, which makes the line nearest the end win, and a
    // repeated key does not count towards max_entries.
    if (auto row = decode_row(*line)) map->emplace(std::move(row->first), std::move(row->second));
  }
  return map;
}

std::shared_ptr<const CacheMap> OracleCache::load() {
  std::lock_guard lock(memo_mutex_);
  if (!memo_) memo_ = read_file();
  return memo_;
}

void OracleCache::append(const std::vector<CacheRow>& rows) {
  const fs::path file = path();
  if (file.empty()) return;
  std::error_code error;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), error);
  if (error) return;
  std::string lines;
  for (const auto& [key, result] : rows) {
    // A result without a verdict is not stored, so its path misses again and can be compiled
    // later.
    if (!result.valid) continue;
    nlohmann::ordered_json row;
    row["key"] = key;
    row["valid"] = *result.valid;
    row["diagnostics"] = result.diagnostics;
    lines += brevane::text::dumps(row) + "\n";
  }
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return;
  out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  out.close();
  if (!out) return;
  // The memo goes only after the close succeeded, so the next load finds the rows in the file.
  // Maps already handed out live on through their shared pointers.
  std::lock_guard lock(memo_mutex_);
  memo_.reset();
}

OracleCache& process_oracle_cache() {
  // Built once, on the first call; the paths stay as the settings had them then, while env and
  // backend are functions asked at each use.
  static OracleCache cache([] {
    const auto& settings = serve::config::settings();
    OracleCacheSetup setup;
    setup.env = brevane::runtime::process_env;
    setup.root = settings.ROOT;
    setup.graph_manifest = settings.GRAPH_MANIFEST;
    setup.graph_nodes = settings.GRAPH_NODES;
    setup.graph_edges = settings.GRAPH_EDGES;
    setup.backend = [] { return serve::compiler_check::_compiler_backend(); };
    return setup;
  }());
  return cache;
}

}  // namespace serve::compiler_oracle
