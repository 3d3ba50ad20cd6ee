/*
 * Converts text between UTF-8 and code points and answers character questions from ICU's data.
 * Decoding runs through next_code_point, which turns a malformed sequence into U+FFFD; encoding
 * runs through append_code_point, which does the same for values UTF-8 cannot hold. Case mapping
 * uses ICU strings instead. Sizes are handed to ICU as int32_t, so a text must stay below 2 GiB.
 */
#include "brevane/text/unicode.h"

#include "brevane/text/ascii.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace brevane::text {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at `pos`, advancing it; bad bytes give U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  // Needs pos below the size. At least one byte is consumed even when c comes back negative for
  // malformed input, so the callers' loops end.
  U8_NEXT(bytes, i, static_cast<int32_t>(s.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? REPLACEMENT : static_cast<char32_t>(c);
}

icu::UnicodeString to_icu(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::u32string to_code_points(std::string_view utf8) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) out += next_code_point(utf8, pos);
  return out;
}

void append_code_point(std::string& out, char32_t cp) {
  // Surrogates and values above 0x10FFFF are replaced first, so the branches below see encodable
  // values only.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes, for example U+0416: 0xC0 | 0x10 gives D0, and 0x80 | 0x16 gives 96.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string from_code_points(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_code_point(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view utf8) {
  if (is_valid_utf8(utf8)) return std::string(utf8);
  return from_code_points(to_code_points(utf8));
}

std::string lower(std::string_view utf8) {
  bool ascii = true;
  // One byte from 0x80 up sends the whole text through ICU, because a letter's lower case can
  // depend on its neighbours, as with final sigma.
  for (unsigned char c : utf8) if (c >= 0x80) { ascii = false; break; }
  if (ascii) {
    return ascii_lower(utf8);
  }
  auto s = to_icu(utf8);
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string upper(std::string_view utf8) {
  auto s = to_icu(utf8);
  // The result can be longer than the input: ß becomes SS.
  s.toUpper(icu::Locale::getRoot());
  return from_icu(s);
}

std::size_t code_point_length(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < utf8.size(); ++count) next_code_point(utf8, pos);
  return count;
}

// Walks from the first byte, since code points differ in width. For "вид 3D" with start 1 and
// count 2, begin is 2 and pos ends at 6, which gives "ид". A start past the end gives an empty
// string.
std::string slice(std::string_view utf8, std::size_t start, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t skipped = 0; skipped < start && pos < utf8.size(); ++skipped) next_code_point(utf8, pos);
  std::size_t begin = pos;
  for (std::size_t taken = 0; taken < count && pos < utf8.size(); ++taken) next_code_point(utf8, pos);
  // The cut falls between sequences, but malformed bytes inside it are still raw here.
  return sanitize_utf8(utf8.substr(begin, pos - begin));
}

bool is_alpha(char32_t cp) { return u_isalpha(static_cast<UChar32>(cp)); }

bool is_digit(char32_t cp) {
  // Python's isdigit: numeric type Digit or Decimal.
  int type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_alnum(char32_t cp) {
  // A numeric type other than none also admits signs such as ½, which is_digit rejects.
  return is_alpha(cp) || u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_space(char32_t cp) {
  // Python's whitespace: bidi classes WS, B, S, or category Zs, plus the
  // ASCII separators 0x1C-0x1F.
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
  // The ASCII white space was accepted above, so ICU is asked about the rest alone.
  if (cp < 0x80) return false;
  auto dir = u_charDirection(static_cast<UChar32>(cp));
  return u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR || dir == U_WHITE_SPACE_NEUTRAL ||
         dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

std::string strip(std::string_view utf8) {
  auto cps = to_code_points(utf8);
  // Both loops stop where begin meets end, so text of white space alone gives an empty string.
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_space(cps[begin])) ++begin;
  while (end > begin && is_space(cps[end - 1])) --end;
  return from_code_points(std::u32string_view(cps).substr(begin, end - begin));
}

}  // namespace brevane::text
