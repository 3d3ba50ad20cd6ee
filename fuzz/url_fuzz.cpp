// libFuzzer target: request-target splitting, query parsing and
// percent-coding, with their round trips.
#include "brevane/net/wire/url.h"
#include "brevane/text/unicode.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const brevane::net::Target target = brevane::net::split_target(input);
  if (!brevane::text::is_valid_utf8(target.path)) __builtin_trap();
  // Pairs written back as a query string read back as the same pairs.
  if (brevane::net::parse_query(brevane::net::build_query(target.query)) != target.query) __builtin_trap();
  if (brevane::text::is_valid_utf8(input) &&
      brevane::net::percent_decode(brevane::net::percent_encode(input)) != input) {
    __builtin_trap();
  }
  return 0;
}
