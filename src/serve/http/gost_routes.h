// GOST routes: catalogue search, the current replacement of a standard, its
// references, full-text search over the standards' chunks, one section of a
// standard, the currency report and the lookup of one standard. Answers are
// the handlers' maps as built (no answer record). Only the routes about one
// standard or one section answer 404.
//
// Handlers run on the connection threads, several at once; the catalogue
// and the chunk index are process-wide and immutable once built.
#pragma once

#include "serve/http/route_support.h"

namespace serve::api {

HandlerResult gost_search_endpoint(ContextService& service, Request& request);
HandlerResult gost_current_endpoint(ContextService& service, Request& request);
HandlerResult gost_refs_endpoint(ContextService& service, Request& request);
HandlerResult gost_text_search_endpoint(ContextService& service, Request& request);
HandlerResult gost_section_endpoint(ContextService& service, Request& request);
HandlerResult gost_report_endpoint(ContextService& service, Request& request);
HandlerResult gost_lookup_endpoint(ContextService& service, Request& request);

// The text the lookup route checks for an obsolete standard: the row's
// designation as an explicit mention ("ГОСТ " before it unless it begins
// with "ГОСТ"), so that looking up an obsolete standard reports it; the
// identifier as received when the row has no designation.
std::string lookup_warning_text(const ordered_json& row, const std::string& gost_id);

}  // namespace serve::api
