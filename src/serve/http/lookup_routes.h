// Graph lookup routes: the members of an interface, the owners of a member
// name, the coclass group of a coclass or interface, the values of an
// enumeration and a group of curated application constants. Every outcome
// is HTTP 200; a name that does not exist answers ok false, valid false,
// empty results, suggestions where there is a source for them and a
// feedback text.
//
// Handlers run on the connection threads, several at once; they only read
// shared, load-once data.
#pragma once

#include "serve/http/route_support.h"

namespace serve::api {

HandlerResult members_lookup(ContextService& service, Request& request);
HandlerResult owners_lookup(ContextService& service, Request& request);
HandlerResult coclass_lookup(ContextService& service, Request& request);
HandlerResult enum_lookup(ContextService& service, Request& request);
HandlerResult app_const_lookup(ContextService& service, Request& request);

}  // namespace serve::api
