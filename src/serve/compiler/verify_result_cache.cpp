#include "serve/compiler/verify_result_cache.h"

#include "brevane/text/digest.h"
#include "serve/compiler/compiler_check.h"

namespace serve::compiler_check {

namespace {

// A parsed JSON record takes a few times the bytes of its text (nodes, maps
// and strings of its own for every key and value).
constexpr std::size_t JSON_RECORD_FACTOR = 4;

}  // namespace

std::size_t result_bytes(const CodeVerification& result) {
  std::size_t bytes = sizeof result + result.compiled_against.size();
  if (result.csharp) bytes += result.csharp->size();
  if (result.compiler_unavailable) bytes += result.compiler_unavailable->size();
  for (const Diagnostic& d : result.diagnostics) bytes += JSON_RECORD_FACTOR * d.dump().size();
  return bytes;
}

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
