#include "serve/retrieval/tokenizer.h"

#include "brevane/runtime/environment.h"
#include "brevane/text/unicode.h"

#include <algorithm>
#include <array>

namespace serve::semantic_search {
namespace {

bool ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char32_t c) { return ascii_lower(c) || ascii_upper(c) || ascii_digit(c); }
bool cyrillic(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }

// Whether a new sub-word begins between cps[i - 1] and cps[i].
bool split_before(std::u32string_view cps, std::size_t i) {
  const char32_t left = cps[i - 1];
  const char32_t right = cps[i];
  if ((ascii_lower(left) || ascii_digit(left)) && ascii_upper(right)) return true;
  return ascii_upper(left) && ascii_upper(right) && i + 1 < cps.size() && ascii_lower(cps[i + 1]);
}

// Calls visit(piece) for the pieces of `token` cut at split points and white
// space, left to right, empty pieces left out.
template <class Visit>
void for_each_piece(std::u32string_view cps, Visit&& visit) {
  std::size_t start = 0;
  bool open = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (brevane::text::is_space(cps[i])) {
      if (open) visit(cps.substr(start, i - start));
      open = false;
      continue;
    }
    if (open && split_before(cps, i)) {
      visit(cps.substr(start, i - start));
      start = i;
    } else if (!open) {
      start = i;
      open = true;
    }
  }
  if (open) visit(cps.substr(start));
}

std::string ascii_lowered(std::u32string_view cps) {
  std::string out(cps.size(), '\0');
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    out[i] = static_cast<char>(ascii_upper(c) ? c + ('a' - 'A') : c);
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
  static const bool filter = _tokenizer_filter_from(brevane::runtime::process_env("ZURAZA_TOKENIZER_FILTER"));
  return filter;
}

std::vector<std::string> _split_token(std::string_view token) {
  const std::u32string cps = brevane::text::to_code_points(token);
  std::vector<std::string> out{std::string(token)};
  for_each_piece(cps, [&](std::u32string_view piece) {
    std::string text = brevane::text::from_code_points(piece);
    if (text != token) out.push_back(std::move(text));
  });
  return out;
}

std::vector<std::string> zuraza_tokenizer(std::string_view text) { return zuraza_tokenizer(text, _tokenizer_filter()); }

std::vector<std::string> zuraza_tokenizer(std::string_view text, bool filter) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const std::u32string cps = brevane::text::to_code_points(text);
  const std::u32string_view all(cps);
  std::size_t i = 0;
  while (i < all.size()) {
    const char32_t c = all[i];
    if (!ascii_alnum(c) && !cyrillic(c)) {
      ++i;
      continue;
    }
    const bool ascii = ascii_alnum(c);
    std::size_t end = i + 1;
    while (end < all.size() && (ascii ? ascii_alnum(all[end]) : cyrillic(all[end]))) ++end;
    const std::u32string_view token = all.substr(i, end - i);
    i = end;
    if (!ascii) {
      // No split point inside Cyrillic text: the token alone, lower-cased.
      out.push_back(brevane::text::lower(brevane::text::from_code_points(token)));
      continue;
    }
    out.push_back(ascii_lowered(token));
    for_each_piece(token, [&](std::u32string_view piece) {
      if (piece == token) return;
      std::string lowered = ascii_lowered(piece);
      if (filter && is_stop_subtoken(lowered)) return;
      out.push_back(std::move(lowered));
    });
  }
  return out;
}

std::string _symbol_terms(std::string_view symbol) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  const auto is_cut = [](char c) { return c == '.' || c == ':' || c == '_' || c == '-'; };
  for (std::size_t i = 0; i <= symbol.size(); ++i) {
    if (i < symbol.size() && !is_cut(symbol[i])) continue;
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
