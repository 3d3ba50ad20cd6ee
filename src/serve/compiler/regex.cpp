// Wraps PCRE2's 8-bit functions: the constructor compiles an expression, search turns one match
// into byte offsets, and find_all repeats search from the end of the match before. The width is
// defined ahead of pcre2.h, which needs it to map its generic names. A Match only views the
// subject it was given, so that text must outlive it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "serve/compiler/regex.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace serve::compiler_check {

std::string_view Regex::Match::group(std::size_t i) const {
  const auto [begin, end] = spans.at(i);
  if (begin == std::string_view::npos) return {};
  return subject.substr(begin, end - begin);
}

Regex::Regex(std::string_view expression) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                        PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (!code_) throw std::logic_error("invalid regular expression: " + std::string(expression));
}

Regex::~Regex() { pcre2_code_free(code_); }

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                             data.get(), nullptr);
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  Match match{subject, {}};
  const auto groups = pcre2_get_ovector_count(data.get());
  for (std::uint32_t i = 0; i < groups; ++i) {
    const PCRE2_SIZE begin = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    // rc is one more than the highest group that was set, so groups from rc on took no part in the
    // match.
    if (begin == PCRE2_UNSET || i >= static_cast<std::uint32_t>(rc)) {
      match.spans.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      match.spans.emplace_back(begin, end);
    }
  }
  return match;
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> matches;
  std::size_t start = 0;
  while (start <= subject.size()) {
    auto match = search(subject, start);
    if (!match) break;
    const auto [begin, end] = match->spans[0];
    // An empty match must still move on, or the loop would not end: "b*" over "ab" matches empty
    // at 0, resumes at 1, finds "b", then matches empty at 2.
    start = end > begin ? end : end + 1;
    matches.push_back(std::move(*match));
  }
  return matches;
}

}  // namespace serve::compiler_check
