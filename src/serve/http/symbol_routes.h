// Symbol verification routes: GET /v1/symbol/{name} (one symbol, with
// suggestions and a feedback text when it does not exist) and POST
// /v1/verify (a batch with its hallucination summary). A name that does not
// exist is an answer (HTTP 200, ok false), never an error.
//
// Handlers run on the connection threads, several at once; they only read
// the shared index.
#pragma once

#include "serve/http/route_support.h"
#include "serve/index/index.h"

#include <string>
#include <string_view>
#include <vector>

namespace serve::api {

HandlerResult symbol(ContextService& service, Request& request);
HandlerResult verify(ContextService& service, Request& request);

// Up to 8 distinct suggestions for a symbol whose verification record `res`
// is not valid: for "Owner.Member" the real signatures of the first two
// overloads of each near member name (or "Owner.Name" when the owner has no
// such member), otherwise the near names themselves.
std::vector<std::string> _symbol_suggestions(const serve::verify::Index& index, std::string_view name,
                                             const ordered_json& res);

// How many suggestions an answer carries.
inline constexpr std::size_t SUGGESTION_LIMIT = 8;

}  // namespace serve::api
