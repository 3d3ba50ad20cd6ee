// The schema of the records a worker child writes: the job worker believes a
// record only when it has exactly the keys and value kinds the child's own
// code writes, so a script that writes on the result channel itself cannot
// hand the runner a key or a type the runner does not expect.
//
//   if (auto fault = record_fault(record, RecordKind::run)) reject(*fault);
//
// Run records: the ten-key result record (with value_truncated optional) or
// the five-key short failure record of an unreadable job file; `timeout` is
// always false there (time-outs are the job worker's to decide).
// A run record's value and traceback are no longer than the child makes
// them (value_repr and traceback_tail in code points, value_json as JSON
// text). Introspection records: {ok: true, result: object} or {ok: false,
// error_kind, message, repr}. Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace runner_service::worker {

enum class RecordKind { run, introspect };

// The child cuts a value's repr to this many code points.
inline constexpr std::size_t MAX_VALUE_REPR_CHARS = 1000;
// The child drops a value_json longer than this (as JSON text): a result
// line must stay small enough for the runner to read and answer.
inline constexpr std::size_t MAX_VALUE_JSON_CHARS = 1000000;
// The child keeps this many code points of a traceback.
inline constexpr std::size_t MAX_TRACEBACK_CHARS = 2000;

// The kind of record a job object asks for ("mode": "introspect", else run).
RecordKind record_kind_of(const nlohmann::ordered_json& job);

// Nothing when `record` fits its schema; else what does not fit.
std::optional<std::string> record_fault(const nlohmann::ordered_json& record, RecordKind kind);

}  // namespace runner_service::worker
