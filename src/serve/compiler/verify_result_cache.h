// Answers of code verification kept for scripts checked before: the same
// script against the same knowledge base, compiler, backend and reference
// assemblies gets the answer it got then, without translating or compiling.
//
//   VerifierServices services{.cache = &process_verify_cache()};
//   check_code_compiler(ix, code, services);   // the second call is a lookup
//
// Keys are SHA-256 over the script, the index's generation (a reloaded
// knowledge base is a new one) and Toolchain::reference_digest(). Thread-safe.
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

class VerifyResultCache {
 public:
  explicit VerifyResultCache(std::size_t capacity = VERIFY_CACHE_ENTRIES) : entries_(capacity) {}

  static std::string key(std::string_view code, std::uint64_t index_generation, std::string_view reference_digest);

  std::shared_ptr<const CodeVerification> find(const std::string& key) { return entries_.get(key).value_or(nullptr); }
  void store(const std::string& key, std::shared_ptr<const CodeVerification> result) {
    entries_.put(key, std::move(result));
  }
  std::size_t size() const { return entries_.size(); }

 private:
  LruCache<std::string, std::shared_ptr<const CodeVerification>> entries_;
};

// The process's cache, used by the verify-code route.
VerifyResultCache& process_verify_cache();

}  // namespace serve::compiler_check
