// A compiled PCRE2 expression over UTF-8 text with Unicode classes (UTF and
// UCP), for the few fixed patterns of retrieval that need \b, \s or a
// capture group.
//
//   static const Regex returns(R"(\breturns\s+([A-Za-z_][A-Za-z0-9_]*)\b)");
//   returns.first_group("... returns IPart7 params ...")   -> "IPart7"
//
// Immutable after construction; safe from several threads at once. An
// invalid expression is a programming error (std::logic_error).
#pragma once

#include <optional>
#include <string_view>

struct pcre2_real_code_8;

namespace serve::semantic_search {

class Regex {
 public:
  explicit Regex(std::string_view expression);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the whole subject matches.
  bool full_match(std::string_view subject) const;
  // Group `group` of the leftmost match (a view into `subject`), or nothing.
  std::optional<std::string_view> first_group(std::string_view subject, int group = 1) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace serve::semantic_search
