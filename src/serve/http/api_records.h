// The typed request and answer records of the context service, one
// descriptor table each. Request records check bodies before a handler runs;
// answer records check a handler's map, fill defaults and fix the order of
// keys on the wire; together they make up the schemas of /openapi.json.
//
//   ordered_json out = PATH_RESPONSE.serialize({{"from", "IApplication"}, ...});
//
// Answer records derive from LEGACY_RESPONSE (request_id; undeclared keys
// are carried after the declared ones), most of them through V1_RESPONSE
// (ok true, version "v1"). Immutable, with static storage: safe from any
// thread.
#pragma once

#include "brevane/net/wire/records.h"

namespace serve::api {

using brevane::net::Record;

extern const Record LEGACY_RESPONSE;
extern const Record V1_RESPONSE;
extern const Record HEALTH_RESPONSE;
extern const Record MANIFEST_RESPONSE;
extern const Record SYMBOL_RESPONSE;
extern const Record PATH_RESPONSE;
extern const Record SEARCH_RESPONSE;
extern const Record MEMBERS_RESPONSE;
extern const Record OWNERS_RESPONSE;
extern const Record COCLASS_RESPONSE;
extern const Record ENUM_RESPONSE;
extern const Record APP_CONST_RESPONSE;
extern const Record CONTEXT_RESPONSE;
extern const Record VERIFY_RESPONSE;
extern const Record VERIFY_CODE_RESPONSE;
extern const Record RUNTIME_CLASSIFICATION;
extern const Record RUNTIME_CLASSIFY_RESPONSE;
extern const Record ERROR_INFO;
extern const Record ERROR_ENVELOPE;
extern const Record SYMBOL_REF;
extern const Record VERIFY_REQUEST;
extern const Record CONTEXT_REQUEST;
extern const Record VERIFY_CODE_REQUEST;
extern const Record RUNNER_RESULT;
extern const Record RUNTIME_CLASSIFY_REQUEST;

}  // namespace serve::api
