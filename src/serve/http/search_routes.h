// Search and path routes: GET /v1/search (API symbols for a natural-language
// query through a retrieval backend, falling back to "bm25" when the
// requested backend fails, optionally with signatures and verification of
// each hit) and GET /v1/path (the shortest chain of member calls and casts
// between two interfaces, with its one-line text).
//
// Handlers run on the connection threads, several at once; built retrievers
// come from the service's thread-safe cache and are only queried.
#pragma once

#include "serve/http/retriever_cache.h"
#include "serve/http/route_support.h"
#include "serve/index/index.h"

#include <string>
#include <string_view>
#include <vector>

namespace serve::api {

// The backend and model of a search that names neither.
inline constexpr const char* DEFAULT_SEARCH_BACKEND = "hybrid";
inline constexpr const char* DEFAULT_SEARCH_MODEL = "all-MiniLM-L6-v2";

HandlerResult search(ContextService& service, Request& request);
HandlerResult path_lookup(ContextService& service, Request& request);

// make_retriever(kind, model or the kind's default) built over load_corpus();
// each build says "context service: built retrieval backend <kind> (<model>)"
// on standard error.
RetrieverPtr build_retriever(const std::string& kind, const std::string& model);

// {signature, kind, risk} of a symbol found as a member, a type or an
// enumeration (null values left out); empty when the index does not know it.
ordered_json _signature_for_symbol(const serve::verify::Index& index, std::string_view symbol);

// The hits as maps (symbol, kind, score, text), with the signature entries
// when `index` is given.
ordered_json _hit_payloads(const std::vector<serve::semantic_search::Hit>& hits,
                           const serve::verify::Index* signatures_index);

// _hit_payloads plus compiler_valid and verification per hit, then ordered
// by `invalid_policy`: "filter" drops invalid hits, "demote" puts valid ones
// first (higher scores first within each group), anything else keeps the
// retrieval order.
ordered_json _annotate_verified_hits(const serve::verify::Index& index,
                                     const std::vector<serve::semantic_search::Hit>& hits,
                                     std::string_view invalid_policy, bool with_signatures);

// One line for a path: "(already the right type)" or "no path to <target>"
// for no steps, else the steps joined by " => " ("From.Member -> To",
// "cast(From -> To)").
std::string _path_text(const ordered_json& steps, bool same_type, std::string_view target);

}  // namespace serve::api
