/*
 * Wraps a PCRE2 pattern that is compiled once in the constructor and freed in the destructor. Each
 * match allocates its own match data, so concurrent calls share only the read-only compiled code.
 */
#include "serve/retrieval/regex.h"

// Must precede the include: it maps the generic pcre2 names to the 8-bit functions and types.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace serve::semantic_search {
namespace {

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

MatchData match_data_for(const pcre2_code* code) {
  return MatchData(pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
}

}  // namespace

Regex::Regex(std::string_view expression) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), PCRE2_UTF | PCRE2_UCP,
                        &error, &offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("bad pattern " + std::string(expression) + ": " + reinterpret_cast<const char*>(message));
  }
}

Regex::~Regex() { pcre2_code_free(code_); }

bool Regex::full_match(std::string_view subject) const {
  auto data = match_data_for(code_);
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.get(), nullptr);
  // Errors such as invalid UTF-8 are negative too and count as no match.
  return rc >= 0;
}

std::optional<std::string_view> Regex::first_group(std::string_view subject, int group) const {
  auto data = match_data_for(code_);
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(),
                             nullptr);
  // A successful match returns the highest group set plus one: 2 means group 1 is present, 1 means
  // only the whole match. Failures are negative and end here too.
  if (rc <= group) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  const PCRE2_SIZE begin = ovector[2 * group];
  const PCRE2_SIZE end = ovector[2 * group + 1];
  // A group can be unset although a later one matched, as group 1 of "(a)|(b)" on "b".
  if (begin == PCRE2_UNSET) return std::nullopt;
  return subject.substr(begin, end - begin);
}

}  // namespace serve::semantic_search
