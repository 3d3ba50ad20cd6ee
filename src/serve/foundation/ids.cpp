#include "serve/foundation/ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace serve::ids {
namespace {

// Digits of the UUID that an id keeps.
constexpr std::size_t ID_HEX_DIGITS = 24;

// Fills `bytes` from the kernel's random source (the same pool as
// /dev/urandom); it only blocks before the pool is first initialised.
void fill_random(std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t got = getrandom(bytes, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

// Ids take their bytes from blocks drawn from the kernel, one getrandom() for
// many ids; a forked child draws a block of its own before its first id.
constexpr std::size_t RANDOM_BLOCK_BYTES = 512;

std::atomic<unsigned> g_forks{0};

void count_fork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct RandomBlock {
  std::array<std::uint8_t, RANDOM_BLOCK_BYTES> bytes{};
  std::size_t used = RANDOM_BLOCK_BYTES;
  unsigned forks = 0;  // g_forks when drawn
};

void take_random(std::uint8_t* out, std::size_t size) {
  static const bool fork_hook = pthread_atfork(nullptr, nullptr, count_fork) == 0;
  (void)fork_hook;
  thread_local RandomBlock block;
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (block.used + size > block.bytes.size() || block.forks != forks) {
    fill_random(block.bytes.data(), block.bytes.size());
    block.used = 0;
    block.forks = forks;
  }
  std::uint8_t* taken = block.bytes.data() + block.used;
  std::memcpy(out, taken, size);
  std::memset(taken, 0, size);  // bytes given out do not stay behind
  block.used += size;
}

std::array<std::uint8_t, 16> random_uuid4() {
  std::array<std::uint8_t, 16> uuid{};
  take_random(uuid.data(), uuid.size());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

// The first `digits` hex digits of `bytes`, high nibble first.
std::string hex_digits(const std::uint8_t* bytes, std::size_t digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < digits; ++i) text += HEX[i % 2 == 0 ? bytes[i / 2] >> 4 : bytes[i / 2] & 0x0f];
  return text;
}

}  // namespace

std::string new_secret_token() {
  std::array<std::uint8_t, 32> bytes{};
  fill_random(bytes.data(), bytes.size());
  return hex_digits(bytes.data(), bytes.size() * 2);
}

std::string _gen(std::string_view prefix) {
  const auto uuid = random_uuid4();
  return std::string(prefix) + "_" + hex_digits(uuid.data(), ID_HEX_DIGITS);
}

std::string new_request_id() { return _gen("req"); }
std::string new_session_id() { return _gen("sess"); }
std::string new_job_id() { return _gen("job"); }

std::string sanitize(std::optional<std::string_view> value, std::string_view prefix) {
  // White space and every non-ASCII byte are outside the allowed set, so one
  // filter does the trimming and the removal.
  std::string cleaned;
  if (value) {
    for (char c : *value) {
      if (cleaned.size() == _MAX_LEN) break;
      if (allowed(c)) cleaned += c;
    }
  }
  return cleaned.empty() ? _gen(prefix) : cleaned;
}

}  // namespace serve::ids
