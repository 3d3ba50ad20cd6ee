// The runner's HTTP bodies, declared once as records: the setup step names,
// the four request records, the five answer records and the two shape
// records (the ZURAZA state snapshot and the core of a worker outcome).
//
//   ordered_json req = RUN_REQUEST.parse(body, {"body"});     // throws RequestValidationError
//   ordered_json out = RUN_RESPONSE.serialize(result);         // every field, declared order
//
// Undeclared keys are dropped both ways. Immutable; safe from any thread.
#pragma once

#include "brevane/net/wire/records.h"

#include <array>
#include <string_view>

namespace runner_service::protocol {

using brevane::net::ordered_json;
using brevane::net::Record;

// The seven setup steps, in declared order.
inline constexpr std::array<std::string_view, 7> SETUP_STEPS = {
    "zuraza_running", "close_all",          "ensure_3d_doc",      "doc_3d_opened",
    "ensure_part_doc", "ensure_drawing_doc", "ensure_assembly_doc",
};

// The default step list of a run, a setup request and an introspection.
ordered_json default_setup();

extern const Record SETUP_REQUEST;
extern const Record RUN_REQUEST;
extern const Record RESET_REQUEST;
extern const Record INTROSPECT_REQUEST;

extern const Record RUNNER_HEALTH_RESPONSE;
extern const Record SETUP_RESPONSE;
extern const Record RUN_RESPONSE;
extern const Record RESET_RESPONSE;
extern const Record INTROSPECT_RESPONSE;

extern const Record RUNNER_STATE;
extern const Record WORKER_OUTCOME;

}  // namespace runner_service::protocol
