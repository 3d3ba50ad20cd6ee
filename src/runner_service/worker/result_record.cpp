#include "runner_service/worker/result_record.h"

#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>

namespace runner_service::worker {

namespace {

using Json = nlohmann::ordered_json;

enum class Kind { boolean, false_only, text, text_or_null, object, object_or_null, any };

struct Field {
  std::string_view key;
  Kind kind;
  bool required = true;
  // The most a set value holds: code points of a text, of the JSON text of any other value; 0 for no bound.
  std::size_t max_chars = 0;
};

bool fits(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::boolean: return value.is_boolean();
    case Kind::false_only: return value.is_boolean() && !value.get<bool>();
    case Kind::text: return value.is_string();
    case Kind::text_or_null: return value.is_string() || value.is_null();
    case Kind::object: return value.is_object();
    case Kind::object_or_null: return value.is_object() || value.is_null();
    case Kind::any: return true;
  }
  return false;
}

// Whether a set value is within its field's bound.
bool within_bound(const Json& value, const Field& field) {
  if (field.max_chars == 0 || value.is_null()) return true;
  const std::string text = value.is_string() ? value.get<std::string>() : brevane::text::dumps(value);
  return brevane::text::code_point_length(text) <= field.max_chars;
}

// value_json's bound, in code points of its JSON text as written here. The
// child measures that text escaped to ASCII (never shorter); a whole number
// past 64 bits (twenty digits or more) is read back as a double and written
// at most three characters longer. A quarter more than the child's bound
// holds every value the child lets through.
constexpr std::size_t VALUE_JSON_BOUND = MAX_VALUE_JSON_CHARS + MAX_VALUE_JSON_CHARS / 4;

constexpr Field RUN_RECORD[] = {
    {"ran", Kind::boolean},
    {"value_repr", Kind::text_or_null, true, MAX_VALUE_REPR_CHARS},
    {"value_json", Kind::any, true, VALUE_JSON_BOUND},
    {"exception_type", Kind::text_or_null},
    {"message", Kind::text_or_null},
    {"hresult", Kind::text_or_null},
    {"traceback_tail", Kind::text_or_null, true, MAX_TRACEBACK_CHARS},
    {"timeout", Kind::false_only},
    {"setup_error", Kind::boolean},
    {"state_after", Kind::object_or_null},
    {"value_truncated", Kind::boolean, false}};
constexpr Field SHORT_RECORD[] = {{"ran", Kind::false_only},
                                  {"exception_type", Kind::text},
                                  {"message", Kind::text},
                                  {"traceback_tail", Kind::text_or_null},
                                  {"timeout", Kind::false_only}};
constexpr Field INTROSPECT_DONE[] = {{"ok", Kind::boolean}, {"result", Kind::object}};
constexpr Field INTROSPECT_FAILED[] = {
    {"ok", Kind::false_only}, {"error_kind", Kind::text}, {"message", Kind::text}, {"repr", Kind::text}};

// Nothing when `record` has exactly the schema's keys, each of its kind.
std::optional<std::string> schema_fault(const Json& record, std::span<const Field> schema) {
  for (const auto& [key, value] : record.items()) {
    auto field = std::find_if(schema.begin(), schema.end(), [&](const Field& f) { return f.key == key; });
    if (field == schema.end()) return "unexpected key '" + key + "'";
    if (!fits(value, field->kind)) return "key '" + key + "' has the wrong type";
    if (!within_bound(value, *field)) return "key '" + key + "' is longer than the worker child writes it";
  }
  for (const Field& field : schema) {
    if (field.required && !record.contains(field.key)) return "key '" + std::string(field.key) + "' is missing";
  }
  return std::nullopt;
}

}  // namespace

RecordKind record_kind_of(const Json& job) {
  return job.is_object() && job.value("mode", Json()) == "introspect" ? RecordKind::introspect : RecordKind::run;
}

std::optional<std::string> record_fault(const Json& record, RecordKind kind) {
  if (!record.is_object()) return "the record is no object";
  std::span<const Field> schema = RUN_RECORD;
  if (kind == RecordKind::introspect) {
    const auto ok = record.find("ok");
    schema = ok != record.end() && *ok == true ? std::span<const Field>(INTROSPECT_DONE) : INTROSPECT_FAILED;
  } else if (record.size() == std::size(SHORT_RECORD)) {
    schema = SHORT_RECORD;  // told by its size: it lacks the run's own keys
  }
  return schema_fault(record, schema);
}

}  // namespace runner_service::worker
