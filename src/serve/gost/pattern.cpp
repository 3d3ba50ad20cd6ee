// Wraps one compiled PCRE2 expression and offers searching, whole-subject tests, listing and
// literal replacement on top of it. The constructor compiles the code once. search and full_match
// both run through match_at, which allocates fresh match data per call and turns the offset vector
// into a Match, while find_all and replace_all loop over search and step over empty matches
// themselves. The width macro has to come before pcre2.h, which uses it to pick the 8-bit function
// names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "serve/gost/pattern.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace serve::gost_kb {
namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Byte length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  // The high bits of the lead byte give the length: 0xD0, which starts many Cyrillic letters,
  // shifted right by 5 is 0x6, so 2 bytes.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  // A stray continuation byte or other malformed lead counts as one byte, so a caller that steps
  // by this length always moves forward.
  return 1;
}

}  // namespace

Pattern::Pattern(std::string_view expression, bool caseless) {
  // With PCRE2_MATCH_INVALID_UTF, malformed bytes in a subject simply match nothing instead of
  // making the whole call fail.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), options, &error, &offset,
                        nullptr);
  // The throw leaves the constructor, so the destructor does not run; that is fine because there
  // is no compiled code to free.
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("bad pattern '" + std::string(expression) + "': " + reinterpret_cast<char*>(message));
  }
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
}

Pattern::~Pattern() { pcre2_code_free(code_); }

std::optional<Pattern::Match> Pattern::match_at(std::string_view subject, std::size_t start,
                                                bool anchored_both) const {
  // Sizing the match data from the pattern gives the offset vector room for all its groups.
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code_, nullptr));
  // The end anchor acts during matching, not as a check afterwards: "a|ab" on "ab" backtracks from
  // "a" to "ab" and succeeds.
  const uint32_t options = anchored_both ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED) : 0;
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                       data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Other negative codes, such as an exceeded match limit, are errors and must not pass for "no
  // match".
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error(std::string("pattern match failed: ") + reinterpret_cast<char*>(message));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  Match match{ovector[0], ovector[1], {}};
  uint32_t capture_count = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  for (uint32_t group = 1; group <= capture_count; ++group) {
    // rc is one more than the highest group that was set. For "(a)|(b)", subject "a" gives rc 2,
    // so group 2 is beyond it; subject "b" gives rc 3, and group 1 holds PCRE2_UNSET. Both become
    // nullopt, which keeps groups[n - 1] in step with group n.
    if (static_cast<int>(group) < rc && ovector[2 * group] != PCRE2_UNSET) {
      match.groups.emplace_back(std::make_pair(ovector[2 * group], ovector[2 * group + 1]));
    } else {
      match.groups.emplace_back(std::nullopt);
    }
  }
  return match;
}

std::optional<Pattern::Match> Pattern::search(std::string_view subject, std::size_t start) const {
  // PCRE2 reports a start past the end as an error; a start equal to the size is allowed and can
  // still find an empty match.
  if (start > subject.size()) return std::nullopt;
  return match_at(subject, start, false);
}

bool Pattern::full_match(std::string_view subject) const { return match_at(subject, 0, true).has_value(); }

std::vector<std::string_view> Pattern::find_all(std::string_view subject) const {
  // The views point into the subject's bytes, so the caller must keep those alive as long as the
  // result is used.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto match = search(subject, pos);
    if (!match) break;
    out.push_back(subject.substr(match->begin, match->end - match->begin));
    // An empty match would be found again at the same place, so the search moves on by one whole
    // character. "x*" on "ab" matches at 0, 1 and 2; the last step sets pos to 3 and ends the
    // loop.
    pos = match->end > match->begin
              ? match->end
              : match->end + (match->end < subject.size() ? sequence_length(subject[match->end]) : 1);
  }
  return out;
}

std::string Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t pos = 0;   // next byte to search from
  std::size_t copied = 0;  // bytes of the subject already copied or replaced
  while (pos <= subject.size()) {
    auto match = search(subject, pos);
    if (!match) break;
    out.append(subject.substr(copied, match->begin - copied));
    out.append(replacement);
    copied = match->end;
    if (match->end > match->begin) {
      pos = match->end;
    } else {
      // After an empty match the character that follows is copied unchanged and skipped. "x*"
      // replaced by "-" in "ab" gives "-a-b-".
      if (match->end >= subject.size()) break;
      std::size_t step = sequence_length(subject[match->end]);
      out.append(subject.substr(match->end, step));
      copied = match->end + step;
      pos = copied;
    }
  }
  // A sequence cut short at the end of the subject can push copied past the size, and substr would
  // then throw; hence the comparison first.
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

}  // namespace serve::gost_kb
