// Lexical bridging between Russian and English task words and ZURAZA API
// names: a fixed table of 30 synonym groups, query-side and corpus-side alias
// expansion, and the white-space collapsing character budget for texts.
//
//   expand_aliases("открыть документ")
//       -> "открыть документ aliases open doc document izurazadocument zuraza"
//   _bound_text("a\t\nb")   -> "a b"          (budget ZURAZA_CORPUS_TEXT_CHARS, 420)
//   _query_text(task)        -> aliases added, cut to ZURAZA_QUERY_TEXT_CHARS (360)
//
// The alias map is built once per process with the tokenizer's filter switch
// and is read-only afterwards; budgets and switches are read at every call.
// Lengths count code points. Safe from any thread.
#pragma once

#include "serve/graph/string_hash.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::semantic_search {

// The 30 synonym groups, in table order.
const std::vector<std::vector<std::string>>& alias_groups();

// Token -> its alias tokens, sorted by code point.
using AliasMap = serve::graph_search::StringMap<std::vector<std::string>>;
// Builds the map from alias_groups() with the given filter switch.
AliasMap _build_alias_by_token(bool filter);
// The process's map (built with _tokenizer_filter()).
const AliasMap& _alias_by_token();

// Alias tokens of the text's tokens, at most `max_aliases_per_token` per
// token (a negative count drops that many from the end, as a slice would),
// each emitted once, in token order.
std::vector<std::string> _alias_tokens_for_text(std::string_view text, std::int64_t max_aliases_per_token = 8);

// The text, then " aliases " and its alias tokens; the text itself when it
// has none.
std::string expand_aliases(std::string_view text, std::int64_t max_aliases_per_token = 8);

// " aliases " and the first `max_aliases` alias tokens (5 per token), or the
// empty text when ZURAZA_CORPUS_ALIASES is off or there are none.
std::string _corpus_alias_suffix(std::string_view text, std::int64_t max_aliases = 18);

// White space collapsed to single blanks and trimmed, then cut to `limit`
// code points (absent: ZURAZA_CORPUS_TEXT_CHARS, 420); a negative limit drops
// that many code points from the end.
std::string _bound_text(std::string_view text, std::optional<std::int64_t> limit = std::nullopt);

// expand_aliases at 6 per token, bounded by ZURAZA_QUERY_TEXT_CHARS (360).
std::string _query_text(std::string_view text);

// Python's " ".join(text.split()): runs of white space to one blank, trimmed.
std::string collapse_whitespace(std::string_view text);

}  // namespace serve::semantic_search
