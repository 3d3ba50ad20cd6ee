/*
 * Compares offered secrets with configured ones through their SHA-256 digests and throws
 * unauthorized on a mismatch. The two entry points differ in what an unset secret means: _auth
 * returns, _admin_auth throws.
 */
#include "serve/http/key_check.h"

#include "serve/foundation/errors.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace serve::api {

namespace {

void check(const std::string& configured, const std::optional<std::string>& offered, const char* message) {
  // A missing header is compared as well, so it costs the same as a wrong one.
  const bool equal = secrets_equal(offered.value_or(std::string()), configured);
  // The test of offered stays separate because value_or has turned a missing header into an empty
  // string.
  if (!offered || !equal) throw serve::errors::unauthorized(message);
}

}  // namespace

bool secrets_equal(std::string_view offered, std::string_view expected) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(offered.data()), offered.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  // Digests have one fixed length, so secrets of different lengths can be compared without a
  // length check that returns early.
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

void _auth(const std::optional<std::string>& configured, const std::optional<std::string>& offered) {
  if (configured && !configured->empty()) check(*configured, offered, "invalid or missing X-API-Key");
}

void _admin_auth(const std::optional<std::string>& configured, const std::optional<std::string>& offered) {
  constexpr const char* message = "invalid or missing X-Admin-Token";
  if (!configured || configured->empty()) throw serve::errors::unauthorized(message);
  check(*configured, offered, message);
}

}  // namespace serve::api
