// Typed records for request and answer bodies, declared once as tables of
// fields, and the checking, writing and schema generation that come from the
// tables.
//
//   using namespace brevane::net::types;
//   const Record CONTEXT_REQUEST{"ContextRequest", {
//       field("query", text()).inputs({"query", "task"}),
//       field("k", integer().ge(1).le(50)).with_default(8),
//   }, {.populate_by_name = true}};
//
//   ordered_json req = CONTEXT_REQUEST.parse(body, {"body"});   // map form, defaults filled
//   ordered_json out = PATH_RESPONSE.serialize(handler_map);    // wire names, declared order
//
// Checking collects every failure into one list of entries shaped as the
// services' framework reports them: {"type", "loc", "msg", "input"[, "ctx"]},
// for example {"type": "missing", "loc": ["body", "code"], "msg": "Field
// required", "input": {}}. Values are converted leniently where a text form
// is natural (an integer field takes "45", a boolean "true"/"on"/"0"); a
// value of the wrong kind is refused.
//
// Records and types are immutable after construction and safe to use from
// any thread. A type that names a nested record keeps a pointer to it: declare
// records with static storage, a base record before the records derived from it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::net {

using ordered_json = nlohmann::ordered_json;

class Record;

enum class ValueKind { text, integer, number, boolean, object, list, any, record, choice };

class ValueType {
 public:
  explicit ValueType(ValueKind kind) : kind_(kind) {}

  // Constraint builders; each returns a changed copy.
  ValueType or_null() const;                  // null is accepted too
  ValueType ge(std::int64_t bound) const;     // integer >= bound
  ValueType le(std::int64_t bound) const;     // integer <= bound
  ValueType min_length(std::size_t n) const;  // text of at least n code points
  ValueType pattern(std::string regex) const; // text in which the regex (PCRE2, UTF) finds a match

  ValueKind kind() const { return kind_; }
  bool nullable() const { return nullable_; }
  const Record* record() const { return record_; }

  // The converted value of `input`; failures are appended to `errors` at `loc`.
  ordered_json validate(const ordered_json& input, const ordered_json& loc, ordered_json& errors) const;
  // A validated value written with wire names (nested records).
  ordered_json to_wire(const ordered_json& value) const;
  // JSON Schema of the type; nested records as {"$ref": ref_prefix + name}.
  ordered_json schema(std::string_view ref_prefix) const;

 private:
  struct Pattern;
  friend ValueType list_of_type(ValueType);
  friend ValueType object_of_type(ValueType);
  friend ValueType record_type(const Record&);
  friend ValueType choice_type(std::vector<std::string>);
  friend void collect_nested(const ValueType&, std::vector<const Record*>&);

  ordered_json validate_text(const ordered_json& input, const ordered_json& loc, ordered_json& errors) const;
  ordered_json validate_integer(const ordered_json& input, const ordered_json& loc, ordered_json& errors) const;

  ValueKind kind_;
  bool nullable_ = false;
  std::optional<std::int64_t> ge_;
  std::optional<std::int64_t> le_;
  std::optional<std::size_t> min_length_;
  std::shared_ptr<const Pattern> pattern_;
  std::vector<std::string> choices_;
  std::shared_ptr<const ValueType> element_;  // list items, object values
  const Record* record_ = nullptr;
};

ValueType list_of_type(ValueType element);
ValueType object_of_type(ValueType values);
ValueType record_type(const Record& record);
ValueType choice_type(std::vector<std::string> choices);

// Short names for declaring fields and parameters.
namespace types {
inline ValueType text() { return ValueType(ValueKind::text); }
inline ValueType integer() { return ValueType(ValueKind::integer); }
inline ValueType number() { return ValueType(ValueKind::number); }
inline ValueType boolean() { return ValueType(ValueKind::boolean); }
inline ValueType object() { return ValueType(ValueKind::object); }  // any JSON object
inline ValueType any() { return ValueType(ValueKind::any); }
inline ValueType object_of(ValueType values) { return object_of_type(std::move(values)); }
inline ValueType list_of(ValueType element) { return list_of_type(std::move(element)); }
inline ValueType record(const Record& r) { return record_type(r); }
inline ValueType one_of(std::vector<std::string> choices) { return choice_type(std::move(choices)); }
}  // namespace types

struct Field {
  std::string name;  // the field's own name, the key of the map form
  ValueType type;
  bool required = true;
  ordered_json default_value;
  std::string wire_name;                 // read and written under this key ("from" for "from_")
  std::vector<std::string> input_names;  // read from the first present; written under the own name
  std::string description;

  // Builders; each returns a changed copy.
  Field with_default(ordered_json value) const;  // no longer required
  Field wire(std::string key) const;
  Field inputs(std::vector<std::string> names) const;
  Field describe(std::string text) const;

  // The key the field is written under.
  const std::string& key() const { return wire_name.empty() ? name : wire_name; }
};

// A required field; add .with_default(...) for an optional one.
Field field(std::string name, ValueType type);

enum class ExtraKeys {
  ignore,  // undeclared keys are neither stored nor written
  allow,   // undeclared keys are carried unchanged, after the declared fields
};

struct RecordOptions {
  ExtraKeys extra = ExtraKeys::ignore;
  bool populate_by_name = false;  // the own name is accepted as input as well
  ordered_json examples = ordered_json::array();  // schema examples only
  std::string description{};
};

class Record {
 public:
  Record(std::string name, std::vector<Field> fields, RecordOptions options = {});
  // Derived record: the base's fields first, then `fields`; a field declared
  // again keeps its place and takes the new declaration. Without options the
  // base's extra-key rule and population by name carry over.
  Record(std::string name, const Record& base, std::vector<Field> fields,
         std::optional<RecordOptions> options = std::nullopt);

  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  const RecordOptions& options() const { return options_; }
  const Field* find(std::string_view field_name) const;

  // The map form of `input` (own field names, declared order, defaults
  // filled, then carried extra keys); failures appended to `errors` at `loc`.
  ordered_json validate(const ordered_json& input, const ordered_json& loc, ordered_json& errors) const;
  // validate() that throws RequestValidationError with every failure.
  ordered_json parse(const ordered_json& input, const ordered_json& loc = ordered_json::array()) const;
  // Map form -> JSON under wire names, nested records included.
  ordered_json to_wire(const ordered_json& map_form) const;
  // An answer: checks a handler's map against the record, fills defaults and
  // writes it in declared order under wire names, then the carried extra keys.
  // Throws ResponseShapeError when the map does not fit.
  ordered_json serialize(const ordered_json& map) const;

  // JSON Schema of this record; nested records referenced as ref_prefix + name.
  ordered_json schema(std::string_view ref_prefix) const;
  // A self-contained JSON Schema with the nested records under "$defs".
  ordered_json json_schema() const;

 private:
  void resolve_inputs();

  std::string name_;
  std::vector<Field> fields_;
  RecordOptions options_;
  std::vector<std::vector<std::string>> inputs_;  // per field, the keys read in order
};

// Every record that `roots` reference, directly or through nested types,
// roots included, each once, in first-seen order.
std::vector<const Record*> referenced_records(const std::vector<const Record*>& roots);

// How much of a faulty input a validation error echoes: enough to see the
// fault, never the whole of a large body.
inline constexpr std::size_t MAX_ECHOED_INPUT_BYTES = 512;

// One entry of a validation failure list; `input` is echoed as its
// bounded_copy within MAX_ECHOED_INPUT_BYTES.
ordered_json validation_error(std::string_view type, ordered_json loc, std::string_view msg,
                              const ordered_json& input, ordered_json ctx = nullptr);
// A location list: the prefix followed by one more part.
ordered_json loc_append(const ordered_json& loc, const ordered_json& part);

}  // namespace brevane::net
