// A compiled PCRE2 expression with capture groups, for picking fields out of
// compiler output lines.
//
//   const Regex err("error (CS\\d+):\\s*(.*)");
//   if (auto m = err.search(line)) use(m->group(1));
//
// Immutable after construction and safe from several threads at once; each
// search keeps its own match data. An invalid expression is a programming
// error and throws std::logic_error.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace serve::compiler_check {

class Regex {
 public:
  struct Match {
    std::string_view subject;
    // (begin, end) byte offsets of group 0..n; npos for an unset group.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::string_view group(std::size_t i) const;
    std::size_t end() const { return spans[0].second; }
  };

  explicit Regex(std::string_view expression);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost match at or after byte `start`, or nullopt.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // Every match left to right, without overlap.
  std::vector<Match> find_all(std::string_view subject) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace serve::compiler_check
