// Answers of code verification kept for scripts checked before: the same
// script against the same knowledge base, compiler, backend and reference
// assemblies gets the answer it got then, without translating or compiling.
//
//   VerifierServices services{.cache = &process_verify_cache()};
//   check_code_compiler(ix, code, services);   // the second call is a lookup
//
// Keys are SHA-256 over the script, the index's generation (a reloaded
// knowledge base is a new one) and Toolchain::reference_digest(). Bounded by
// entries and by bytes (result_bytes), the least recently used dropped
// first; a result heavier than the whole byte budget is not kept.
// Thread-safe.
#pragma once

#include "serve/foundation/lru_cache.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace serve::compiler_check {

struct CodeVerification;

// Scripts an agent is likely to send again within a session, with room to spare.
inline constexpr std::size_t VERIFY_CACHE_ENTRIES = 512;
// Every entry for an agent's few-kilobyte scripts, or a few results of the
// largest accepted ones (whose C# runs to megabytes): well within what a
// service may keep after a burst of large checks.
inline constexpr std::size_t VERIFY_CACHE_BYTES = 16u << 20;

// What a result is counted as: its texts, and its diagnostic records at a
// multiple of their JSON length for the records' own overhead.
std::size_t result_bytes(const CodeVerification& result);

class VerifyResultCache {
 public:
  explicit VerifyResultCache(std::size_t max_entries = VERIFY_CACHE_ENTRIES,
                             std::size_t max_bytes = VERIFY_CACHE_BYTES)
      : entries_(max_entries, max_bytes, [](const std::string& key, const Entry& result) {
          return key.size() + (result ? result_bytes(*result) : 0);
        }) {}

  static std::string key(std::string_view code, std::uint64_t index_generation, std::string_view reference_digest);

  std::shared_ptr<const CodeVerification> find(const std::string& key) { return entries_.get(key).value_or(nullptr); }
  void store(const std::string& key, std::shared_ptr<const CodeVerification> result) {
    entries_.put(key, std::move(result));
  }
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return entries_.bytes(); }

 private:
  using Entry = std::shared_ptr<const CodeVerification>;
  LruCache<std::string, Entry> entries_;
};

// The process's cache, used by the verify-code route.
VerifyResultCache& process_verify_cache();

}  // namespace serve::compiler_check
