/*
 * Cuts text into lower-cased tokens, and API symbols into sub-terms that keep their case. Both
 * paths find CamelCase borders through for_each_piece and split_before. zuraza_tokenizer scans the
 * bytes once and emits a whole token before its pieces; _split_token does the same for one given
 * token, and _symbol_terms runs it on each part of a symbol and drops repeats. The overload
 * without a filter argument takes the switch that the process settled on at first use.
 */
#include "serve/retrieval/tokenizer.h"

#include "brevane/runtime/environment.h"
#include "brevane/text/ascii.h"
#include "brevane/text/unicode.h"
#include "serve/retrieval/utf8_scan.h"

#include <algorithm>
#include <array>

namespace serve::semantic_search {
namespace {

bool ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char32_t c) { return ascii_lower(c) || ascii_upper(c) || ascii_digit(c); }

// Whether a new sub-word begins between chars[i - 1] and chars[i] (code
// points or, for ASCII tokens, bytes).
template <class Char>
bool split_before(std::basic_string_view<Char> chars, std::size_t i) {
  const auto at = [&](std::size_t j) { return static_cast<char32_t>(chars[j]); };
  if ((ascii_lower(at(i - 1)) || ascii_digit(at(i - 1))) && ascii_upper(at(i))) return true;
  // The last capital of a run belongs to the word after it: "IPart7" is cut before P because a
  // follows, while "PDF" stays whole.
  return ascii_upper(at(i - 1)) && ascii_upper(at(i)) && i + 1 < chars.size() && ascii_lower(at(i + 1));
}

// Calls visit(piece) for the pieces of `chars` cut at split points and white
// space, left to right, empty pieces left out.
template <class Char, class Visit>
void for_each_piece(std::basic_string_view<Char> chars, Visit&& visit) {
  std::size_t start = 0;
  bool open = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (brevane::text::is_space(static_cast<char32_t>(chars[i]))) {
      if (open) visit(chars.substr(start, i - start));
      open = false;
      continue;
    }
    // split_before reads the character before i, so it is asked only while a piece is open, which
    // also means i is at least 1.
    if (open && split_before(chars, i)) {
      visit(chars.substr(start, i - start));
      start = i;
    } else if (!open) {
      start = i;
      open = true;
    }
  }
  if (open) visit(chars.substr(start));
}

// A character of the Cyrillic block U+0400..U+04FF: two bytes, D0..D3 80..BF.
bool cyrillic_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  return lead >= 0xD0 && lead <= 0xD3 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80;
}

// A Cyrillic token lower-cased. The capitals U+0400..U+042F map by a fixed
// offset; a token with letters beyond U+045F goes through full lower-casing.
std::string cyrillic_lowered(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); i += 2) {
    // Reads two bytes per step, so the token must be a run that cyrillic_at accepted. D0 81 gives
    // U+0401, which becomes U+0451; D0 90 gives U+0410, which becomes U+0430.
    char32_t cp = ((static_cast<unsigned char>(token[i]) & 0x1F) << 6) | (static_cast<unsigned char>(token[i + 1]) & 0x3F);
    // Starts over on the whole token and drops what out holds so far.
    if (cp >= 0x0460) return brevane::text::lower(token);
    if (cp < 0x0410) {
      cp += 0x50;
    } else if (cp < 0x0430) {
      cp += 0x20;
    }
    brevane::text::append_code_point(out, cp);
  }
  return out;
}

}  // namespace

bool is_stop_subtoken(std::string_view lowered) {
  static constexpr std::array<std::string_view, 5> stops{"i", "ks", "o3d", "obj3d", "ksobj3d"};
  return std::find(stops.begin(), stops.end(), lowered) != stops.end();
}

bool _tokenizer_filter_from(const std::optional<std::string>& value) {
  const std::string word = brevane::text::lower(value.value_or("1"));
  return !(word == "0" || word == "false" || word == "no");
}

bool _tokenizer_filter() {
  // The static keeps the first answer, so a later change of the variable has no effect in this
  // process.
  static const bool filter = _tokenizer_filter_from(brevane::runtime::process_env("ZURAZA_TOKENIZER_FILTER"));
  return filter;
}

std::vector<std::string> _split_token(std::string_view token) {
  std::vector<std::string> out{std::string(token)};
  // Bytes can stand for characters only in pure ASCII; any other token is converted to code points
  // first, so that no cut falls inside a character.
  const bool ascii = std::all_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for_each_piece(token, [&](std::string_view piece) {
      if (piece != token) out.emplace_back(piece);
    });
    return out;
  }
  const std::u32string cps = brevane::text::to_code_points(token);
  for_each_piece(std::u32string_view(cps), [&](std::u32string_view piece) {
    std::string text = brevane::text::from_code_points(piece);
    if (text != token) out.push_back(std::move(text));
  });
  return out;
}

std::vector<std::string> zuraza_tokenizer(std::string_view text) { return zuraza_tokenizer(text, _tokenizer_filter()); }

std::vector<std::string> zuraza_tokenizer(std::string_view text, bool filter) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (ascii_alnum(byte)) {
      std::size_t end = i + 1;
      while (end < text.size() && ascii_alnum(static_cast<unsigned char>(text[end]))) ++end;
      const std::string_view token = text.substr(i, end - i);
      i = end;
      out.push_back(brevane::text::ascii_lower(token));
      for_each_piece(token, [&](std::string_view piece) {
        if (piece.size() == token.size()) return;  // no split point: the whole token
        std::string lowered = brevane::text::ascii_lower(piece);
        // Only pieces are filtered, not the whole token: "IPart7" gives ipart7 and part7 without
        // i, yet "ks" standing alone is kept.
        if (filter && is_stop_subtoken(lowered)) return;
        out.push_back(std::move(lowered));
      });
    } else if (cyrillic_at(text, i)) {
      // No split point inside Cyrillic text: the token alone, lower-cased.
      std::size_t end = i + 2;
      while (end < text.size() && cyrillic_at(text, end)) end += 2;
      out.push_back(cyrillic_lowered(text.substr(i, end - i)));
      i = end;
    } else {
      // Steps over a whole character, or at least one byte of ill-formed input, so the scan cannot
      // stall.
      i += decode_utf8(text, i).second;
    }
  }
  return out;
}

std::string _symbol_terms(std::string_view symbol) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  const auto is_cut = [](char c) { return c == '.' || c == ':' || c == '_' || c == '-'; };
  // The extra turn at i == symbol.size() closes the last part, which no cut character follows.
  for (std::size_t i = 0; i <= symbol.size(); ++i) {
    if (i < symbol.size() && !is_cut(symbol[i])) continue;
    // Two cuts in a row, as in "::", leave an empty part, which adds no term.
    if (i > start) {
      for (auto& term : _split_token(symbol.substr(start, i - start))) {
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
      }
    }
    start = i + 1;
  }
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out.push_back(' ');
    out += term;
  }
  return out;
}

}  // namespace serve::semantic_search
