// Health, manifest and administration routes: GET /healthz (open, loads
// and waits for nothing, never counted), GET /v1/manifest (the served knowledge base and
// its drift from the installed build), and the three X-Admin-Token routes
// (state, forced graph reload, shutdown), which are never counted either.
//
// Handlers run on the connection threads; they read the service's state
// through its thread-safe accessors.
#pragma once

#include "serve/http/route_support.h"

#include <filesystem>

namespace serve::api {

HandlerResult healthz(ContextService& service, Request& request);
HandlerResult manifest(ContextService& service, Request& request);
HandlerResult admin_state(ContextService& service, Request& request);
HandlerResult admin_reload_graph(ContextService& service, Request& request);
HandlerResult admin_shutdown(ContextService& service, Request& request);

// The knowledge-base manifest at `path`; an empty object when the file is
// missing, unreadable or not JSON.
ordered_json read_manifest(const std::filesystem::path& path);

}  // namespace serve::api
