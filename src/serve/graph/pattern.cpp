// Compiles one PCRE2 expression, frees it with its owner, and runs searches over byte views. Both
// public searches go through match_from, which creates its own match data, so the compiled code is
// only read after construction. The code unit width has to be defined before pcre2.h is included,
// because it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "serve/graph/pattern.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace serve::graph_search {
namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::string error_text(int code) {
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(code, message, sizeof message);
  return reinterpret_cast<const char*>(message);
}

// Byte length of the UTF-8 sequence that starts with `lead` (1 for a bad byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

Pattern::Pattern(std::string_view expression) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code_ == nullptr) {
    throw std::logic_error("bad pattern '" + std::string(expression) + "': " + error_text(error));
  }
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
}

Pattern::~Pattern() { pcre2_code_free(code_); }

std::optional<std::pair<std::size_t, std::size_t>> Pattern::match_from(std::string_view subject,
                                                                       std::size_t start) const {
  // Sized from the pattern, so the offset vector has room for each group and a successful match
  // never returns 0.
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code_, nullptr));
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                             data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw std::runtime_error("pattern match failed: " + error_text(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  return std::make_pair(static_cast<std::size_t>(ovector[0]), static_cast<std::size_t>(ovector[1]));
}

bool Pattern::contains(std::string_view subject) const { return match_from(subject, 0).has_value(); }

std::vector<std::string_view> Pattern::find_all(std::string_view subject) const {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    const auto match = match_from(subject, pos);
    if (!match) break;
    const auto [begin, end] = *match;
    out.push_back(subject.substr(begin, end - begin));
    // Without the empty-match branch the search would find the same spot forever. For x* on "ab"
    // it yields three empty texts, at 0, 1 and 2, and then stops. A sequence cut off at the end
    // can put pos past the size, which ends the loop.
    if (end > begin) {
      pos = end;
    } else {  // an empty match: step over one character
      if (end >= subject.size()) break;
      pos = end + sequence_length(static_cast<unsigned char>(subject[end]));
    }
  }
  return out;
}

}  // namespace serve::graph_search
