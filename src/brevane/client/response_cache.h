// The optional on-disk cache of the context service's read-only GET answers.
// One file per request under the cache folder, named by the SHA-256 of the
// key text (target, base URL, path and query map, keys sorted), holding
// {"created_at", "key", "payload"}; an entry is fresh while its age is at
// most cache_ttl_s.
//
//   ResponseCache cache(transport, config, env.now);
//   Json answer = cache.get("/v1/members/IPart7", Query{{"kind", {}}, {"include_via", "1"}});
//
// Off (config.cache_enabled false): a plain GET, nothing on disk touched.
// Damaged or stale files are misses and get rewritten; writing a file that
// fails throws the file system's error. Every call reads the settings and
// the file afresh; no in-memory layer. Same threading rule as Transport.
#pragma once

#include "brevane/client/transport.h"

#include <filesystem>
#include <functional>

namespace brevane::client {

// {"target": "hosted", "hosted_url", "path", "params"} with absent values null.
Json cache_key(const std::string& hosted_url, const std::string& path, const std::optional<Query>& params);
// The Python-style JSON text of the key with every object's keys sorted.
std::string cache_key_text(const Json& key);
std::filesystem::path cache_path(const config::Config& config, const Json& key);

class ResponseCache {
 public:
  ResponseCache(Transport& transport, const config::Config& config, std::function<double()> now)
      : transport_(transport), config_(config), now_(std::move(now)) {}

  Json get(const std::string& path, const std::optional<Query>& params = std::nullopt);

 private:
  std::optional<Json> fresh_entry(const std::filesystem::path& file, double now) const;

  Transport& transport_;
  const config::Config& config_;
  std::function<double()> now_;
};

}  // namespace brevane::client
