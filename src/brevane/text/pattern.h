// Compiled PCRE2 regular expressions over UTF-8 text: the one regex type of
// the code base.
//
//   const Pattern word("\\w+");
//   word.find_all("вид 3D, view")               -> {"вид", "3D", "view"}
//   const Pattern err("error (CS\\d+):\\s*(.*)");
//   if (auto m = err.search(line)) use(m->group(1));
//
// Classes follow Python's re on str: \w, \d, \s and \b know every script
// (Cyrillic included) and a caseless pattern folds Cyrillic as well as Latin
// letters. PatternOptions::ascii_classes limits \w, \d, \s, \b and the POSIX
// classes to ASCII, as re.ASCII does. Offsets are byte offsets into the
// subject. Invalid UTF-8 in a subject is not an error: a match never covers
// the bad bytes.
//
// A Pattern owns its compiled code, is immutable after construction and safe
// to use from several threads at once; each call makes its own match data.
// A Match and the views it hands out point into the subject, which must
// outlive them. An invalid expression throws PatternError; a match that PCRE2
// cannot finish (a resource limit) throws std::runtime_error.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace brevane::text {

struct PatternOptions {
  bool caseless = false;       // case-insensitive matching, Unicode case folding
  bool ascii_classes = false;  // \w \d \s \b and [[:alpha:]] etc. match ASCII only
};

// An expression that does not compile; the message names it, the reason and
// the offending offset.
class PatternError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Match {
  std::string_view subject;
  // [0] the whole match, [i] capture group i; nullopt for a group that took
  // no part in the match.
  std::vector<std::optional<Span>> spans;

  std::size_t begin() const { return spans[0]->begin; }
  std::size_t end() const { return spans[0]->end; }
  // The text of group `i` (0 = the whole match); empty when the group took no
  // part. Throws std::out_of_range past the last group.
  std::string_view group(std::size_t i) const;
  // Whether group `i` took part in the match.
  bool matched(std::size_t i) const { return spans.at(i).has_value(); }
};

class Pattern {
 public:
  explicit Pattern(std::string_view expression, PatternOptions options = {});
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Number of capture groups in the expression.
  std::size_t group_count() const { return group_count_; }

  // The leftmost match that starts at or after byte `start`; nullopt when
  // there is none or `start` is past the end. As with Python's
  // pattern.search(s, pos), ^ still means the start of the subject and
  // lookbehind sees the bytes before `start`.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // A match that covers the whole subject.
  std::optional<Match> full_match(std::string_view subject) const;
  // Whether the pattern matches anywhere in `subject`.
  bool contains(std::string_view subject) const;

  // Every match, left to right, without overlap; after an empty match the
  // search moves on by one character (Python's re.finditer).
  std::vector<Match> find_matches(std::string_view subject) const;
  // The whole-match text of every match, in the same order.
  std::vector<std::string_view> find_all(std::string_view subject) const;
  // The subject with every match replaced by `replacement`, taken literally.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct CodeFree {
    void operator()(pcre2_real_code_8* code) const;
  };

  std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
  std::size_t group_count_ = 0;
};

}  // namespace brevane::text
