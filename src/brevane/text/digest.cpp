/*
 * Runs OpenSSL's one-shot sequence of init, update and final for a chosen algorithm and spells the
 * result in hexadecimal.
 */
#include "brevane/text/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace brevane::text {
namespace {

std::string hex_digest(const EVP_MD* algorithm, std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The conditions run left to right and stop at the first failure, so a null context never
  // reaches OpenSSL.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    throw std::runtime_error("digest computation failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xA7 becomes "a7"; SHA-256's 32 bytes give 64 digits.
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex_digest(EVP_sha256(), bytes); }
std::string sha1_hex(std::string_view bytes) { return hex_digest(EVP_sha1(), bytes); }

}  // namespace brevane::text
