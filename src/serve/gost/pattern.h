// A compiled PCRE2 regular expression over UTF-8 text, with Unicode classes
// (UTF and UCP): \s, \d, \w and \b know every script, and case-insensitive
// matching folds Cyrillic as well as Latin letters.
//
//   const Pattern ws("\\s+");
//   ws.replace_all("a \u00a0 b", " ")  -> "a b"
//
// Offsets are byte offsets into the subject. A Pattern is immutable after
// construction and safe to use from several threads at once; each call keeps
// its own match data. An invalid expression is a programming error and
// throws std::logic_error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace serve::gost_kb {

class Pattern {
 public:
  struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Capture groups 1..n as (begin, end); an unset group is nullopt.
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
  };

  explicit Pattern(std::string_view expression, bool caseless = false);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match starting at or after byte `start`.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // Whether the pattern covers the whole subject.
  bool full_match(std::string_view subject) const;
  // The text of every match, left to right, without overlap.
  std::vector<std::string_view> find_all(std::string_view subject) const;
  // Every match replaced by `replacement`, taken literally.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  std::optional<Match> match_at(std::string_view subject, std::size_t start, bool anchored_both) const;

  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace serve::gost_kb
