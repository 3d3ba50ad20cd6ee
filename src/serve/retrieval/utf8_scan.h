// Reading UTF-8 one code point at a time without converting whole texts,
// for the retrieval's hot loops (tokenizing, collapsing white space).
//
//   auto [cp, length] = decode_utf8(text, i);
//
// Ill-formed input decodes as the text helpers decode it (ICU's U8_NEXT: one
// U+FFFD per maximal ill-formed subpart). Pure; safe from any thread.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace serve::semantic_search {

// The code point starting at byte `at` of `text` and its length in bytes.
inline std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  return {c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c), static_cast<std::size_t>(i) - at};
}

}  // namespace serve::semantic_search
