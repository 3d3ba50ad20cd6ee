// The grounding routes: POST /v1/runtime/classify (a live-run failure
// classified into a repair class and prompt, with the failing interface's
// real members from the live runner or the knowledge base) and POST
// /v1/context (the assembled grounding context for a task, built by the
// grounding context answer over the request's retrieval backend).
//
// Handlers run on the connection threads; classification may wait up to the
// runner introspection's time-out.
#pragma once

#include "serve/http/route_support.h"

namespace serve::api {

HandlerResult runtime_classify(ContextService& service, Request& request);
HandlerResult context(ContextService& service, Request& request);

}  // namespace serve::api
