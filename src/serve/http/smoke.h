// The two self-check commands of the context service, for a person to see
// that the knowledge base loads and the main endpoints answer, without a
// server:
//   smoke_api     drives the context service in process (no socket) through
//                 a fixed series of requests and prints one line per answer;
//   smoke_verify  loads the API index and prints a verdict table for a fixed
//                 list of real and invented symbols.
//
//   smoke_api(service, std::cout);
//   smoke_verify(serve::verify::Index::load(), std::cout);
//
// Neither catches errors: the first failing step throws, and what was
// printed before stays printed.
#pragma once

#include "serve/http/api.h"
#include "serve/index/index.h"

#include <ostream>

namespace serve::api {

void smoke_api(ContextService& service, std::ostream& out);
void smoke_verify(const serve::verify::Index& index, std::ostream& out);

}  // namespace serve::api
