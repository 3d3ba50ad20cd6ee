// Compiles regular expressions with PCRE2 and runs them over UTF-8 text. The constructor compiles
// the expression once; after that each matching call creates its own match data and leaves the
// compiled code unchanged. All matching goes through run_match, which separates "no match" from a
// real error, and each_match builds on it to drive find_matches, find_all and replace_all. Matches
// hold views and offsets into the subject, so the subject must outlive them. The code unit width
// has to be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "brevane/text/pattern.h"

#include <pcre2.h>

#include <cstdint>
#include <new>

namespace brevane::text {
namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// Sizing the data from the pattern gives it room for the whole match and every group, which
// to_match relies on when it reads group_count + 1 offset pairs.
MatchData new_match_data(const pcre2_code* code) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) throw std::bad_alloc();
  return data;
}

std::string error_text(int code) {
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(code, message, sizeof message);
  return reinterpret_cast<const char*>(message);
}

// Bytes of the character at `pos`: the length of a well-formed UTF-8
// sequence there, 1 for a bad byte.
std::size_t character_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The top bits of the first byte give the length: 0xD1 shifted right by 5 is 0x6, so two bytes.
  // The checks below fall back to 1 when the sequence is cut off or a continuation byte is wrong.
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 1;
  if (pos + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// One pcre2_match call; false when there is no match.
bool run_match(const pcre2_code* code, std::string_view subject, std::size_t start, std::uint32_t options,
               pcre2_match_data* data) {
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                             data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // Other negative codes, such as an exceeded match limit, are thrown so that callers do not
  // mistake them for "no match".
  if (rc < 0) throw std::runtime_error("pattern match failed: " + error_text(rc));
  return true;
}

Match to_match(std::string_view subject, pcre2_match_data* data, std::size_t group_count) {
  // The offsets belong to `data` and the next match overwrites them, so they are copied into the
  // Match. Pair 0 is the whole match; a group that took no part stays nullopt, like group 1 of
  // (a)|b on "b".
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  Match match{subject, {}};
  match.spans.reserve(group_count + 1);
  for (std::size_t i = 0; i <= group_count; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) {
      match.spans.emplace_back(std::nullopt);
    } else {
      match.spans.emplace_back(Span{ovector[2 * i], ovector[2 * i + 1]});
    }
  }
  return match;
}

// Calls on_match(begin, end, data) for every match left to right, without
// overlap, stepping one character past an empty match.
template <class OnMatch>
void each_match(const pcre2_code* code, std::string_view subject, OnMatch on_match) {
  MatchData data = new_match_data(code);
  std::size_t pos = 0;
  // The whole subject is passed with a start offset, so lookbehinds and word boundaries still see
  // the text before `pos`. Allowing pos == size finds an empty match at the very end.
  while (pos <= subject.size() && run_match(code, subject, pos, 0, data.get())) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::size_t begin = ovector[0];
    const std::size_t end = ovector[1];
    on_match(begin, end, data.get());
    if (end > begin) {
      pos = end;
    } else {
      if (end >= subject.size()) break;
      // Moves on by a whole character, since staying would find the same empty match forever and a
      // single byte could land inside a character. On "baa", a* matches empty at 0, "aa" from 1 to
      // 3 and empty at 3.
      pos = end + character_length(subject, end);
    }
  }
}

}  // namespace

std::string_view Match::group(std::size_t i) const {
  // at() throws std::out_of_range for a group number the pattern does not have. A group that took
  // no part and one that matched nothing both give an empty view; only `spans` tells them apart.
  const auto& span = spans.at(i);
  if (!span) return {};
  return subject.substr(span->begin, span->end - span->begin);
}

void Pattern::CodeFree::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

Pattern::Pattern(std::string_view expression, PatternOptions options) {
  // PCRE2_MATCH_INVALID_UTF lets a subject with bad bytes be searched; without it such a subject
  // would be a match error and run_match would throw.
  std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  // With PCRE2_UCP, \d, \w, \s and \b follow Unicode properties; without it they cover ASCII only.
  if (!options.ascii_classes) flags |= PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), flags, &error,
                            &offset, nullptr));
  if (!code_) {
    throw PatternError("bad pattern '" + std::string(expression) + "': " + error_text(error) + " at offset " +
                       std::to_string(offset));
  }
  pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
  std::uint32_t captures = 0;
  pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
  group_count_ = captures;
}

std::optional<Match> Pattern::search(std::string_view subject, std::size_t start) const {
  // PCRE2 reports a start beyond the end as an error, which would become an exception. A start
  // equal to the size is valid and can still match empty.
  if (start > subject.size()) return std::nullopt;
  MatchData data = new_match_data(code_.get());
  if (!run_match(code_.get(), subject, start, 0, data.get())) return std::nullopt;
  return to_match(subject, data.get(), group_count_);
}

std::optional<Match> Pattern::full_match(std::string_view subject) const {
  MatchData data = new_match_data(code_.get());
  // Anchoring both ends makes the matcher try further alternatives until one spans the subject, so
  // a|ab matches "ab" in full.
  if (!run_match(code_.get(), subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.get())) return std::nullopt;
  return to_match(subject, data.get(), group_count_);
}

bool Pattern::contains(std::string_view subject) const {
  MatchData data = new_match_data(code_.get());
  return run_match(code_.get(), subject, 0, 0, data.get());
}

std::vector<Match> Pattern::find_matches(std::string_view subject) const {
  std::vector<Match> out;
  each_match(code_.get(), subject, [&](std::size_t, std::size_t, pcre2_match_data* data) {
    out.push_back(to_match(subject, data, group_count_));
  });
  return out;
}

std::vector<std::string_view> Pattern::find_all(std::string_view subject) const {
  std::vector<std::string_view> out;
  each_match(code_.get(), subject, [&](std::size_t begin, std::size_t end, pcre2_match_data*) {
    // Gives the whole match even when the pattern has groups.
    out.push_back(subject.substr(begin, end - begin));
  });
  return out;
}

std::string Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t copied = 0;  // bytes of the subject already copied or replaced
  each_match(code_.get(), subject, [&](std::size_t begin, std::size_t end, pcre2_match_data*) {
    // Copies the gap since the previous match, then the replacement exactly as given, with no
    // group references expanded. Replacing x* by "-" in "ab" gives "-a-b-".
    out.append(subject.substr(copied, begin - copied));
    out.append(replacement);
    copied = end;
  });
  out.append(subject.substr(copied));
  return out;
}

}  // namespace brevane::text
