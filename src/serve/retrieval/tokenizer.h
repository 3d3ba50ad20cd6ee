// The domain tokenizer shared by every lexical step of retrieval (corpus and
// query alike), and the case-kept sub-terms of an API symbol.
//
//   zuraza_tokenizer("Открыть документ TopPart") -> открыть, документ, toppart, top, part
//   _split_token("IZurazaDocument3D")            -> IZurazaDocument3D, I, Zuraza, Document3, D
//   _symbol_terms("IPart7.Name")                 -> "IPart7 I Part7 Name"
//
// A token is a run of ASCII letters and digits or a run of characters of the
// Cyrillic block U+0400..U+04FF; ASCII tokens are further cut at CamelCase
// split points. The stop sub-token filter is read once per process from
// ZURAZA_TOKENIZER_FILTER. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::semantic_search {

// Affixes dropped when they are a part of a longer token: i, ks, o3d, obj3d, ksobj3d.
bool is_stop_subtoken(std::string_view lowered);

// The filter switch for a ZURAZA_TOKENIZER_FILTER value (unset: "1"):
// lower-cased, not trimmed; off exactly for "0", "false" and "no".
bool _tokenizer_filter_from(const std::optional<std::string>& value);
// The process's filter switch, read from the environment on first use.
bool _tokenizer_filter();

// The token followed by its CamelCase sub-words (repeats kept; white space
// inside the input also separates pieces). Also published as _camel_split.
std::vector<std::string> _split_token(std::string_view token);
inline std::vector<std::string> _camel_split(std::string_view token) { return _split_token(token); }

// The lower-cased tokens and sub-tokens of `text`, with the process's filter.
std::vector<std::string> zuraza_tokenizer(std::string_view text);
// The same with an explicit filter switch.
std::vector<std::string> zuraza_tokenizer(std::string_view text, bool filter);
inline std::vector<std::string> tokenize(std::string_view text) { return zuraza_tokenizer(text); }

// The distinct sub-terms of a symbol cut at ".", ":", "_" and "-", case
// kept, joined with single blanks.
std::string _symbol_terms(std::string_view symbol);

}  // namespace serve::semantic_search
