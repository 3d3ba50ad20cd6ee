/*
 * Declares the bodies as constant records whose field lists carry the types, ranges and defaults
 * that parsing and serialising apply. A field without a default has to be supplied, and the others
 * are filled in. The records are initialised at program start in the order written here, so one
 * that builds on another must follow it. Static initialisers in other source files cannot count on
 * them being ready.
 */
#include "runner_service/protocol/protocol.h"

#include <string>
#include <vector>

namespace runner_service::protocol {

using namespace brevane::net::types;
using brevane::net::field;

namespace {

// The accepted words are copied from SETUP_STEPS, so a step added there is accepted by all three
// requests that take steps. The iterator pair is needed because a string_view does not convert to
// std::string implicitly.
brevane::net::ValueType setup_step() {
  return one_of(std::vector<std::string>(SETUP_STEPS.begin(), SETUP_STEPS.end()));
}

// An absent key and an explicit null both end up as null, so readers test for null only.
brevane::net::Field nullable_text(const char* name) { return field(name, text().or_null()).with_default(nullptr); }

}  // namespace

// A function and not a global, so each caller gets its own array and none depends on
// initialisation order.
ordered_json default_setup() { return ordered_json::array({"zuraza_running"}); }

const Record SETUP_REQUEST{"SetupRequest", {field("steps", list_of(setup_step())).with_default(default_setup())}};

// Only code is required. A body of just {"code": "..."} gets the default setup, a timeout of 20,
// risk "read" and return mode "repr". The timeout bounds are inclusive, so 1 and 300 pass while 0
// and 301 are refused.
const Record RUN_REQUEST{"RunRequest", {
    nullable_text("job_id"),
    field("code", text()).describe("Python source defining def run(app): ..."),
    field("setup", list_of(setup_step())).with_default(default_setup()),
    field("timeout_s", integer().ge(1).le(300)).with_default(20),
    field("risk", one_of({"read", "query", "create", "modify", "safe_read", "mutating"})).with_default("read"),
    field("return_mode", one_of({"repr", "json_safe"})).with_default("repr"),
}};

// An empty object is a valid reset: it closes documents and leaves hung operations alone.
const Record RESET_REQUEST{"ResetRequest", {
    field("close_documents", boolean()).with_default(true),
    field("kill_hung_operations", boolean()).with_default(false),
}};

// The record accepts interface, expression, both or neither; choosing between them is left to the
// code that handles the request.
const Record INTROSPECT_REQUEST{"IntrospectRequest", {
    nullable_text("interface").describe("Interface name to introspect from the installed .tlb (no live object needed)."),
    nullable_text("expression")
        .describe("Python expression evaluated against `app` to obtain a live object to introspect."),
    field("setup", list_of(setup_step())).with_default(default_setup()),
}};

const Record RUNNER_HEALTH_RESPONSE{"RunnerHealthResponse", {
    field("ok", boolean()),
    nullable_text("request_id"),
    field("zuraza_reachable", boolean()),
    nullable_text("message"),
    field("busy", boolean()),
    field("auth_required", boolean()),
    field("limits", object()),
    nullable_text("degraded_reason"),
    field("crash_count", integer().or_null()).with_default(nullptr),
    nullable_text("application_name"),
    field("state", object().or_null()).with_default(nullptr),
    // The worker confinement: required, complete, and each layer {active, detail}.
    field("sandbox", object().or_null()).with_default(nullptr),
}};

// Must stay above SETUP_RESPONSE, which takes this record as its base and adds steps to its
// fields.
const Record RESET_RESPONSE{"ResetResponse", {
    field("ok", boolean()),
    nullable_text("request_id"),
    field("state", object()),
}};

// ok is false when a step failed; steps says which ({step, outcome, detail}).
const Record SETUP_RESPONSE{"SetupResponse", RESET_RESPONSE, {
    field("steps", list_of(object())).with_default(ordered_json::array()),
}};

// Only ok and status lack a default, so a run that ended early can be answered with those two; the
// rest become null and result_truncated becomes false.
const Record RUN_RESPONSE{"RunResponse", {
    field("ok", boolean()),
    nullable_text("request_id"),
    nullable_text("job_id"),
    field("status", text()),
    field("duration_ms", number().or_null()).with_default(nullptr),
    nullable_text("result_repr"),
    field("result_json", any()).with_default(nullptr),
    nullable_text("exception_type"),
    nullable_text("message"),
    nullable_text("hresult"),
    nullable_text("traceback_tail"),
    field("state_after", object().or_null()).with_default(nullptr),
    nullable_text("worker_id"),
    field("worker_pid", integer().or_null()).with_default(nullptr),
    field("worker_uptime_s", number().or_null()).with_default(nullptr),
    field("worker_restarted", boolean().or_null()).with_default(nullptr),
    // Set when the returned value was too large to carry as result_json.
    field("result_truncated", boolean()).with_default(false),
}};

// count is a field of its own and is not derived from members, so whoever fills one must fill the
// other.
const Record INTROSPECT_RESPONSE{"IntrospectResponse", {
    field("ok", boolean()),
    nullable_text("request_id"),
    nullable_text("interface"),
    nullable_text("expression"),
    nullable_text("source_typelib"),
    nullable_text("object_type"),
    field("members", list_of(object())).with_default(ordered_json::array()),
    field("count", integer()).with_default(0),
    nullable_text("message"),
}};

// Null means that the value is not known, which differs from 0 open documents or false.
const Record RUNNER_STATE{"RunnerState", {
    field("open_documents", integer().or_null()).with_default(nullptr),
    field("active_document_present", boolean().or_null()).with_default(nullptr),
    nullable_text("active_document_type"),
}};

// An empty object reads as a script that neither ran nor timed out. value_json is null by default,
// just as for a returned null, so ran has to tell the two apart.
const Record WORKER_OUTCOME{"WorkerOutcome", {
    field("ran", boolean()).with_default(false),
    nullable_text("value_repr"),
    field("value_json", any()).with_default(nullptr),
    nullable_text("exception_type"),
    nullable_text("message"),
    nullable_text("hresult"),
    nullable_text("traceback_tail"),
    field("timeout", boolean()).with_default(false),
}};

}  // namespace runner_service::protocol
