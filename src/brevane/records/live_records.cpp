/*
 * Builds the records for script runs, setup, introspection and failure classification, and prints
 * those and the bundled check. A payload's fields are copied into typed members, while the
 * feedback is either picked from texts the payload carries or composed here from its state or
 * member list. Nested maps are unwrapped once with map_or_empty and then read like the payload
 * itself. CheckResult is only printed here, as it has no from_raw and its four parts are set by
 * whoever constructs it.
 */
#include "brevane/records/live_records.h"

#include "brevane/text/join.h"

namespace brevane::records {
namespace {

// Limits the feedback text only; the record keeps the full member list.
constexpr std::size_t LISTED_MEMBERS = 20;  // introspected members shown in feedback

// A missing kind or name shows as "?". The contains test must come first, because operator[] on a
// const JSON object requires the key to exist. A key that is present but null shows as "None".
std::string member_line(const Json& entry) {
  auto shown = [&](const char* key) {
    return entry.is_object() && entry.contains(key) ? text_form(entry[key]) : std::string("?");
  };
  return "  - [" + shown("kind") + "] " + shown("name");
}

// Picks the heading by what was inspected: an interface with its type library, as in "IPart7 (?)"
// when the library is not given, then a live object's type, then the bare word "introspect".
std::string introspect_head(const Json& raw) {
  if (truthy(value_at(raw, "interface"))) {
    const Json& library = value_at(raw, "source_typelib");
    return text_form(value_at(raw, "interface")) + " (" + (truthy(library) ? text_form(library) : "?") + ")";
  }
  if (truthy(value_at(raw, "object_type"))) return "live " + text_form(value_at(raw, "object_type"));
  return "introspect";
}

}  // namespace

// The status is the payload's own and may be absent. The feedback candidates are given in order of
// preference, so the traceback is the last of the three.
RunResult RunResult::from_raw(const Json& raw, Text) {
  RunResult record(payload_fields(raw, optional_text(value_at(raw, "status")),
                               first_truthy_or_error(raw, raw, {"feedback", "message", "traceback_tail"})));
  record.job_id = optional_text(value_at(raw, "job_id"));
  record.result_repr = optional_text(value_at(raw, "result_repr"));
  // Copied as JSON of whatever shape the run returned, as is state_after below.
  record.result_json = value_at(raw, "result_json");
  record.exception_type = optional_text(value_at(raw, "exception_type"));
  record.message = optional_text(value_at(raw, "message"));
  record.traceback_tail = optional_text(value_at(raw, "traceback_tail"));
  record.state_after = value_at(raw, "state_after");
  record.warnings = list_of(value_at(raw, "warnings"));
  return record;
}

std::vector<PrintedField> RunResult::own_fields() const {
  return {printed("job_id", job_id),
          printed("result_repr", result_repr),
          printed("result_json", result_json),
          printed("exception_type", exception_type),
          printed("message", message),
          printed("traceback_tail", traceback_tail),
          printed("state_after", state_after),
          printed("warnings", warnings)};
}

SetupResult SetupResult::from_raw(const Json& raw, Text) {
  const Json state = map_or_empty(value_at(raw, "state"));
  // A state of {"ready": true} gives "state={'ready': True}"; an empty or unusable state falls
  // back to the error text.
  SetupResult record(payload_fields(raw, "setup",
                                 state.empty() ? feedback_from_error(raw) : Text("state=" + printed_form(state))));
  record.state = state;
  return record;
}

std::vector<PrintedField> SetupResult::own_fields() const { return {printed("state", state)}; }

IntrospectResult IntrospectResult::from_raw(const Json& raw, Text) {
  JsonList members = list_of(value_at(raw, "members"));
  // Taken before members is moved into the record, since it is needed again for count at the end.
  const auto listed = static_cast<std::int64_t>(members.size());
  // A count that is present is shown as given, even 0; the list size stands in only when the key
  // is absent.
  const bool has_count = raw.is_object() && raw.contains("count");
  const Json shown_count = has_count ? value_at(raw, "count") : Json(listed);
  std::vector<std::string> lines{introspect_head(raw) + ": " + text_form(shown_count) + " members"};
  // With 25 members and no count in the payload, the heading says 25 and 20 lines follow.
  for (std::size_t i = 0; i < members.size() && i < LISTED_MEMBERS; ++i) lines.push_back(member_line(members[i]));

  IntrospectResult record(payload_fields(raw, "introspect", text::join(lines, "\n")));
  record.interface_name = optional_text(value_at(raw, "interface"));
  record.expression = optional_text(value_at(raw, "expression"));
  record.source_typelib = optional_text(value_at(raw, "source_typelib"));
  record.object_type = optional_text(value_at(raw, "object_type"));
  record.members = std::move(members);
  record.count = safe_int(shown_count, listed);
  return record;
}

// The first label is the payload's "interface", not the C++ member name.
std::vector<PrintedField> IntrospectResult::own_fields() const {
  return {printed("interface", interface_name), printed("expression", expression),
          printed("source_typelib", source_typelib), printed("object_type", object_type),
          printed("members", members), printed("count", count)};
}

ClassifyResult ClassifyResult::from_raw(const Json& raw, Text) {
  const Json classification = map_or_empty(value_at(raw, "classification"));
  // Read once because it serves as both the record's status and its failure_class.
  const Text failure_class = optional_text(value_at(classification, "class"));
  ClassifyResult record(
      payload_fields(raw, failure_class, first_truthy_or_error(raw, classification, {"repair_prompt", "cause"})));
  // The members below come from the nested classification map, not from the top level of the
  // payload.
  record.failure_class = failure_class;
  record.confidence = value_at(classification, "confidence");
  record.cause = optional_text(value_at(classification, "cause"));
  record.hints = list_of(value_at(classification, "hints"));
  record.repair_prompt = optional_text(value_at(classification, "repair_prompt"));
  return record;
}

std::vector<PrintedField> ClassifyResult::own_fields() const {
  return {printed("failure_class", failure_class), printed("confidence", confidence), printed("cause", cause),
          printed("hints", hints), printed("repair_prompt", repair_prompt)};
}

// The parts are optional, so a check that stopped early can be printed with some of them unset.
std::vector<PrintedField> CheckResult::own_fields() const {
  return {printed("context_result", context_result), printed("verify_result", verify_result),
          printed("run_result", run_result), printed("classify_result", classify_result)};
}

}  // namespace brevane::records
