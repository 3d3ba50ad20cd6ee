#include "serve/compiler/verify_result_cache.h"

#include "brevane/text/digest.h"

namespace serve::compiler_check {

std::string VerifyResultCache::key(std::string_view code, std::uint64_t index_generation,
                                   std::string_view reference_digest) {
  // The script goes last, so no script can make two keys' texts collide.
  std::string text = "verify-v1\n" + std::to_string(index_generation) + "\n" + std::string(reference_digest) + "\n";
  text += code;
  return brevane::text::sha256_hex(text);
}

VerifyResultCache& process_verify_cache() {
  static VerifyResultCache cache;
  return cache;
}

}  // namespace serve::compiler_check
