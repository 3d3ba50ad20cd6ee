/*
 * Turns request targets into decoded parts and encodes pairs back into query text. split_target
 * cuts the raw text at its delimiters first and leaves decoding to percent_decode and parse_query,
 * so an escaped delimiter ends up as data.
 */
#include "brevane/net/wire/url.h"

#include "brevane/text/ascii.h"
#include "brevane/text/unicode.h"

namespace brevane::net {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two characters after the percent sign: "%41" at i = 0 passes with 2 < 3,
    // while "%4" fails and is copied as written.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only a literal plus gets here; "%2B" was decoded above and stays a plus even with
    // plus_as_space.
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  // Checked once everything is decoded, because one character may span several escapes, as in
  // "%D0%93".
  return brevane::text::sanitize_utf8(out);
}

QueryParams parse_query(std::string_view query_string) {
  QueryParams params;
  std::size_t start = 0;
  while (start <= query_string.size()) {
    std::size_t end = query_string.find('&', start);
    if (end == std::string_view::npos) end = query_string.size();
    std::string_view piece = query_string.substr(start, end - start);
    if (!piece.empty()) {
      // The first "=" divides the piece, so "a=b=c" gives the name "a" and the value "b=c".
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      params.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    // For the last piece end is the text's size, so start passes it and the loop ends.
    start = end + 1;
  }
  return params;
}

Target split_target(std::string_view target) {
  Target out;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (brevane::text::ascii_iequal(target.substr(0, scheme.size()), scheme)) {
      const std::size_t end = target.find_first_of("/?#", scheme.size());
      out.authority = std::string(target.substr(scheme.size(), end - scheme.size()));
      target = end == std::string_view::npos || target[end] != '/' ? std::string_view{"/"} : target.substr(end);
      break;
    }
  }
  // The fragment goes first, so the "?" in "/a#b?c" does not begin a query.
  std::size_t fragment = target.find('#');
  if (fragment != std::string_view::npos) target = target.substr(0, fragment);
  std::size_t question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  out.path = percent_decode(raw_path);
  if (question != std::string_view::npos) {
    out.query_string = std::string(target.substr(question + 1));
    out.query = parse_query(out.query_string);
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; a signed char could
  // index HEX below zero.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  return out;
}

std::string build_query(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Each pair adds at least "=", so a non-empty out means that a pair came before, even one with
    // an empty name.
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

}  // namespace brevane::net
