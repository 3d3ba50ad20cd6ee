// A compiled PCRE2 expression over UTF-8 text with Unicode classes (UTF and
// UCP), so \b and \w know Cyrillic as well as Latin letters.
//
//   const Pattern word("[A-Za-z_][A-Za-z0-9_]+");
//   word.find_all("open IPart7 now")   -> {"open", "IPart7", "now"}
//
// Immutable after construction and safe to use from several threads at once;
// each call keeps its own match data. An invalid expression is a programming
// error and throws std::logic_error. Invalid UTF-8 in a subject never matches
// across the bad bytes and is not an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace serve::graph_search {

class Pattern {
 public:
  explicit Pattern(std::string_view expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the pattern matches anywhere in `subject`.
  bool contains(std::string_view subject) const;
  // The text of every match, left to right, without overlap (views into
  // `subject`).
  std::vector<std::string_view> find_all(std::string_view subject) const;

 private:
  // Byte offsets (begin, end) of the leftmost match at or after `start`.
  std::optional<std::pair<std::size_t, std::size_t>> match_from(std::string_view subject, std::size_t start) const;

  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace serve::graph_search
