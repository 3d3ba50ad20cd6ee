// The API closure around retrieval hits: the hits, their owners and return
// types, the task-relevant members of hit types with their return types, and
// the graph neighbours the rerank signals judge relevant, as one ranked,
// bounded list of symbol names for the grounding context.
//
//   api_closure_symbols(ix, hits, task, hints, 24)
//       -> {"IPart7.Name", "IPart7", ...}
//
// Only symbols that exist in the API index are recorded (a return type read
// from a corpus text may name something that is no API symbol). Pure apart
// from its local score map; safe from any thread over shared, read-only
// inputs.
#pragma once

#include "serve/index/index.h"
#include "serve/retrieval/graph_hints.h"
#include "serve/retrieval/retriever.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace serve::semantic_search {

// Whether `symbol` names, with its exact letter case, a type or enumeration
// ("IPart7"), a member ("IPart7.Name") or an enumeration value
// ("ksDocumentTypeEnum.ksDocumentPart") of the index.
bool index_has_symbol(const serve::verify::Index& ix, std::string_view symbol);

// At most `max_symbols` symbols, best score first, equal scores in ascending
// text order.
std::vector<std::string> api_closure_symbols(const serve::verify::Index& ix, const std::vector<Hit>& hits,
                                             std::string_view query, const GraphHints& hints,
                                             std::int64_t max_symbols = 64);

}  // namespace serve::semantic_search
