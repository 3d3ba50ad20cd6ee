/*
 * Checks and converts JSON against declared tables of fields, and derives JSON Schema from the
 * same tables. Record and ValueType call each other: Record::validate hands present fields to
 * ValueType::validate, which returns to Record::validate for a nested record, and to_wire recurses
 * likewise. validate reads input keys and builds a map under the fields' own names; to_wire turns
 * that map into wire names. Failures gather in one errors array passed down by reference while
 * null takes the refused value's place, so a result counts only if that array stayed empty. parse
 * and serialize test this and throw.
 */
#include "brevane/net/wire/records.h"

#include "brevane/net/wire/http_error.h"

#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"
#include "brevane/text/number.h"
#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace brevane::net {

// Keeps the regex text beside its compiled form, because error messages and the schema quote the
// text. source must stay declared before compiled: members are initialised in declaration order,
// and compiled is built from source.
struct ValueType::Pattern {
  std::string source;
  brevane::text::Pattern compiled;

  explicit Pattern(std::string regex) : source(std::move(regex)), compiled(source) {}
};

namespace {

const char* const MISSING_MSG = "Field required";

// Joins the choices for an error message: a, b and c become 'a', 'b' or 'c', while a single choice
// stands alone in its quotes.
std::string quote_choices(const std::vector<std::string>& choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += (i + 1 == choices.size()) ? " or " : ", ";
    out += "'" + choices[i] + "'";
  }
  return out;
}

std::optional<double> parse_float_text(std::string_view text) {
  const std::string trimmed = brevane::text::ascii_strip(text);
  std::string_view t = trimmed;
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The number must use up the whole text: "1.5" passes, while "1.5x" stops early and is refused.
  // A value out of double's range comes back as an error code and is refused too.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool_text(std::string_view text) {
  std::string lowered = brevane::text::lower(text);
  for (const char* t : {"1", "on", "t", "true", "y", "yes"}) {
    if (lowered == t) return true;
  }
  for (const char* f : {"0", "off", "f", "false", "n", "no"}) {
    if (lowered == f) return false;
  }
  return std::nullopt;
}

// Makes a schema title from a key by turning underscores into spaces and capitalising the start of
// each word. Other ASCII capitals are lowered, so "max_items" gives "Max Items" and "userID" gives
// "Userid".
std::string title_of(std::string_view key) {
  std::string out;
  bool start = true;
  for (char c : key) {
    if (c == '_' || c == ' ') {
      out.push_back(' ');
      start = true;
      continue;
    }
    if (start && c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (!start && c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
    start = false;
  }
  return out;
}

// Appends the failures of one input at one location; each call returns null,
// the value that stands for the rejected input.
class Rejection {
 public:
  // Holds references only, so an instance must not outlive the input, location and error list of
  // the validate call that made it.
  Rejection(const ordered_json& input, const ordered_json& loc, ordered_json& errors)
      : input_(input), loc_(loc), errors_(errors) {}
  ordered_json operator()(std::string_view type, std::string_view msg, ordered_json ctx = nullptr) const {
    errors_.push_back(validation_error(type, loc_, msg, input_, std::move(ctx)));
    return ordered_json();
  }

 private:
  const ordered_json& input_;
  const ordered_json& loc_;
  ordered_json& errors_;
};

// An integer, a float without a fractional part or a text spelling an integer.
std::optional<std::int64_t> integer_of(const ordered_json& input, const Rejection& fail) {
  // The JSON library counts unsigned values as integers too. They are kept out of this branch
  // because one above the int64 maximum would not survive the conversion; the next branch checks
  // that range.
  if (input.is_number_integer() && !input.is_number_unsigned()) return input.get<std::int64_t>();
  if (input.is_number_unsigned()) {
    auto u = input.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
    return std::nullopt;
  }
  if (input.is_number_float()) {
    double d = input.get<double>();
    // The bound 9.2e18 lies just under 2^63, about 9.223e18, so the cast cannot overflow. 3.0
    // becomes 3, while 3.5 differs from its truncation and is refused.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9.2e18) return static_cast<std::int64_t>(d);
    fail("int_from_float", "Input should be a valid integer, got a number with a fractional part");
    return std::nullopt;
  }
  if (input.is_string()) {
    auto parsed = brevane::text::parse_int(input.get_ref<const std::string&>());
    if (!parsed) fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
    return parsed;
  }
  // Booleans end up here along with null, arrays and objects, so true is not read as 1.
  fail("int_type", "Input should be a valid integer");
  return std::nullopt;
}

ordered_json number_of(const ordered_json& input, const Rejection& fail) {
  // Integers are widened to double, so an input of 3 is stored as 3.0.
  if (input.is_number()) return input.get<double>();
  if (input.is_string()) {
    auto parsed = parse_float_text(input.get_ref<const std::string&>());
    if (!parsed) return fail("float_parsing", "Input should be a valid number, unable to parse string as a number");
    return *parsed;
  }
  return fail("float_type", "Input should be a valid number");
}

ordered_json boolean_of(const ordered_json& input, const Rejection& fail) {
  if (input.is_boolean()) return input;
  if (input.is_number()) {
    double d = input.get<double>();
    // Of the numbers, just 0 and 1 have a boolean meaning, in integer or float form; 2 is refused.
    if (d == 0) return false;
    if (d == 1) return true;
    return fail("bool_parsing", "Input should be a valid boolean, unable to interpret input");
  }
  if (input.is_string()) {
    auto parsed = parse_bool_text(input.get_ref<const std::string&>());
    if (!parsed) return fail("bool_parsing", "Input should be a valid boolean, unable to interpret input");
    return *parsed;
  }
  return fail("bool_type", "Input should be a valid boolean");
}

}  // namespace

ordered_json validation_error(std::string_view type, ordered_json loc, std::string_view msg,
                              const ordered_json& input, ordered_json ctx) {
  ordered_json e = ordered_json::object();
  e["type"] = type;
  e["loc"] = std::move(loc);
  e["msg"] = msg;
  e["input"] = brevane::text::bounded_copy(input, MAX_ECHOED_INPUT_BYTES);
  // A null ctx means there are no details to give, and the key is then left out of the entry.
  if (!ctx.is_null()) e["ctx"] = std::move(ctx);
  return e;
}

ordered_json loc_append(const ordered_json& loc, const ordered_json& part) {
  // Works on a copy, so sibling fields and list items can extend the same prefix without seeing
  // each other's parts. A prefix that is not an array is replaced by an empty list.
  ordered_json out = loc.is_array() ? loc : ordered_json::array();
  out.push_back(part);
  return out;
}

// --- ValueType -----------------------------------------------------------------

ValueType ValueType::or_null() const {
  // Like the other builders, this changes a copy, so a type already used in another field keeps
  // its rules. The copy shares the compiled pattern and the element type, which are const.
  ValueType t = *this;
  t.nullable_ = true;
  return t;
}

ValueType ValueType::ge(std::int64_t bound) const {
  ValueType t = *this;
  t.ge_ = bound;
  return t;
}

ValueType ValueType::le(std::int64_t bound) const {
  ValueType t = *this;
  t.le_ = bound;
  return t;
}

ValueType ValueType::min_length(std::size_t n) const {
  ValueType t = *this;
  t.min_length_ = n;
  return t;
}

ValueType ValueType::pattern(std::string regex) const {
  ValueType t = *this;
  // The regex is compiled once, when the type is declared, and later checks and copies of the type
  // reuse it.
  t.pattern_ = std::make_shared<const Pattern>(std::move(regex));
  return t;
}

ValueType list_of_type(ValueType element) {
  ValueType t(ValueKind::list);
  // The element sits behind a pointer because a ValueType cannot hold another ValueType by value.
  t.element_ = std::make_shared<const ValueType>(std::move(element));
  return t;
}

ValueType object_of_type(ValueType values) {
  ValueType t(ValueKind::object);
  t.element_ = std::make_shared<const ValueType>(std::move(values));
  return t;
}

ValueType record_type(const Record& record) {
  ValueType t(ValueKind::record);
  t.record_ = &record;
  return t;
}

ValueType choice_type(std::vector<std::string> choices) {
  ValueType t(ValueKind::choice);
  t.choices_ = std::move(choices);
  return t;
}

ordered_json ValueType::validate_text(const ordered_json& input, const ordered_json& loc, ordered_json& errors) const {
  const Rejection fail(input, loc, errors);
  if (!input.is_string()) return fail("string_type", "Input should be a valid string");
  const std::string& s = input.get_ref<const std::string&>();
  // Length is counted in code points, not bytes: "é" stored as two UTF-8 bytes has length 1. A
  // text that is too short returns here, so the pattern is not tried and one text adds at most one
  // failure.
  if (min_length_ && brevane::text::code_point_length(s) < *min_length_) {
    std::string msg = "String should have at least " + std::to_string(*min_length_) +
                      (*min_length_ == 1 ? " character" : " characters");
    return fail("string_too_short", msg, {{"min_length", *min_length_}});
  }
  if (pattern_ && !pattern_->compiled.contains(s)) {
    return fail("string_pattern_mismatch", "String should match pattern '" + pattern_->source + "'",
                {{"pattern", pattern_->source}});
  }
  return input;
}

ordered_json ValueType::validate_integer(const ordered_json& input, const ordered_json& loc, ordered_json& errors) const {
  const Rejection fail(input, loc, errors);
  const auto value = integer_of(input, fail);
  // integer_of has already recorded the failure, so a plain null is returned to avoid a second
  // entry for the same input.
  if (!value) return ordered_json();
  // Bounds apply to the converted value. With ge(1) the text "0" becomes 0 and fails here, while
  // the error entry still echoes the input as text.
  if (ge_ && *value < *ge_) {
    return fail("greater_than_equal", "Input should be greater than or equal to " + std::to_string(*ge_),
                {{"ge", *ge_}});
  }
  if (le_ && *value > *le_) {
    return fail("less_than_equal", "Input should be less than or equal to " + std::to_string(*le_), {{"le", *le_}});
  }
  return *value;
}

ordered_json ValueType::validate(const ordered_json& input, const ordered_json& loc, ordered_json& errors) const {
  // Null is settled before the kind is looked at. For a type that is not nullable it goes on to
  // the switch, where kinds other than any refuse it as a wrong type.
  if (input.is_null() && nullable_) return nullptr;
  const Rejection fail(input, loc, errors);
  switch (kind_) {
    case ValueKind::any:
      return input;
    case ValueKind::text:
      return validate_text(input, loc, errors);
    case ValueKind::choice: {
      if (input.is_string() &&
          std::find(choices_.begin(), choices_.end(), input.get<std::string>()) != choices_.end()) {
        return input;
      }
      std::string expected = quote_choices(choices_);
      return fail("literal_error", "Input should be " + expected, {{"expected", expected}});
    }
    case ValueKind::integer:
      return validate_integer(input, loc, errors);
    case ValueKind::number:
      return number_of(input, fail);
    case ValueKind::boolean:
      return boolean_of(input, fail);
    case ValueKind::object: {
      if (!input.is_object()) return fail("dict_type", "Input should be a valid dictionary");
      // Without an element type, any JSON object passes unchanged.
      if (!element_) return input;
      ordered_json out = ordered_json::object();
      // A bad value leaves null under its key and the loop goes on, so one call reports the
      // failures of all entries. The key joins the location, so the entry names the exact value.
      for (const auto& [key, value] : input.items()) out[key] = element_->validate(value, loc_append(loc, key), errors);
      return out;
    }
    case ValueKind::list: {
      if (!input.is_array()) return fail("list_type", "Input should be a valid list");
      ordered_json out = ordered_json::array();
      for (std::size_t i = 0; i < input.size(); ++i) {
        // The index becomes part of the location: the second item of ["body", "tags"] is reported
        // at ["body", "tags", 1]. Refused items stay as null, which keeps the later indexes
        // aligned with the input.
        out.push_back(element_->validate(input[i], loc_append(loc, i), errors));
      }
      return out;
    }
    case ValueKind::record: {
      // Tested here, ahead of the similar test in Record::validate, so that a nested value of the
      // wrong kind is reported as model_type with the name of the expected record.
      if (!input.is_object()) {
        return fail("model_type", "Input should be a valid dictionary or instance of " + record_->name(),
                    {{"class_name", record_->name()}});
      }
      return record_->validate(input, loc, errors);
    }
  }
  return input;
}

ordered_json ValueType::to_wire(const ordered_json& value) const {
  // A null must stop here: passed on to Record::to_wire, a null nested record would come out as an
  // object filled with default values.
  if (value.is_null()) return value;
  switch (kind_) {
    case ValueKind::record:
      return record_->to_wire(value);
    case ValueKind::list:
      // Lists and typed objects are rebuilt because records may be nested inside them at any
      // depth.
      if (element_ && value.is_array()) {
        ordered_json out = ordered_json::array();
        for (const auto& item : value) out.push_back(element_->to_wire(item));
        return out;
      }
      return value;
    case ValueKind::object:
      if (element_ && value.is_object()) {
        ordered_json out = ordered_json::object();
        for (const auto& [key, item] : value.items()) out[key] = element_->to_wire(item);
        return out;
      }
      return value;
    default:
      return value;
  }
}

ordered_json ValueType::schema(std::string_view ref_prefix) const {
  ordered_json s = ordered_json::object();
  switch (kind_) {
    case ValueKind::text:
      s["type"] = "string";
      if (min_length_) s["minLength"] = *min_length_;
      if (pattern_) s["pattern"] = pattern_->source;
      break;
    case ValueKind::integer:
      s["type"] = "integer";
      if (ge_) s["minimum"] = *ge_;
      if (le_) s["maximum"] = *le_;
      break;
    case ValueKind::number:
      s["type"] = "number";
      break;
    case ValueKind::boolean:
      s["type"] = "boolean";
      break;
    case ValueKind::object:
      s["type"] = "object";
      if (element_) s["additionalProperties"] = element_->schema(ref_prefix);
      break;
    case ValueKind::list:
      s["type"] = "array";
      s["items"] = element_->schema(ref_prefix);
      break;
    case ValueKind::any:
      break;
    case ValueKind::record:
      s["$ref"] = std::string(ref_prefix) + record_->name();
      break;
    case ValueKind::choice:
      s["enum"] = choices_;
      s["type"] = "string";
      break;
  }
  // The whole schema, constraints included, becomes one branch beside null: nullable text gives
  // {"anyOf": [{"type": "string"}, {"type": "null"}]}.
  if (nullable_) return {{"anyOf", ordered_json::array({s, {{"type", "null"}}})}};
  return s;
}

// --- Field ---------------------------------------------------------------------

Field field(std::string name, ValueType type) {
  // The values follow the member order of Field: required, a null default, then empty wire name,
  // input names and description. A new member placed in between would shift them.
  return Field{std::move(name), std::move(type), true, nullptr, {}, {}, {}};
}

Field Field::with_default(ordered_json value) const {
  Field f = *this;
  f.required = false;
  f.default_value = std::move(value);
  return f;
}

Field Field::wire(std::string key) const {
  Field f = *this;
  f.wire_name = std::move(key);
  return f;
}

Field Field::inputs(std::vector<std::string> names) const {
  // These names replace key() for reading only; to_wire still writes the field under key().
  Field f = *this;
  f.input_names = std::move(names);
  return f;
}

Field Field::describe(std::string text) const {
  Field f = *this;
  f.description = std::move(text);
  return f;
}

// --- Record --------------------------------------------------------------------

Record::Record(std::string name, std::vector<Field> fields, RecordOptions options)
    : name_(std::move(name)), fields_(std::move(fields)), options_(std::move(options)) {
  // Must run once fields_ and options_ have their final values, since the accepted keys are worked
  // out from both.
  resolve_inputs();
}

Record::Record(std::string name, const Record& base, std::vector<Field> fields, std::optional<RecordOptions> options)
    : name_(std::move(name)), fields_(base.fields_) {
  // Given options replace the base's as a whole, even where they hold defaults. Without them just
  // these two rules are inherited, and the base's examples and description are not.
  if (options) {
    options_ = std::move(*options);
  } else {
    options_.extra = base.options_.extra;
    options_.populate_by_name = base.options_.populate_by_name;
  }
  for (Field& f : fields) {
    // Fields are matched by their own name, not by wire name. A base with a, b and new fields b, c
    // gives a, the new b, then c.
    auto same = std::find_if(fields_.begin(), fields_.end(), [&](const Field& g) { return g.name == f.name; });
    if (same != fields_.end()) {
      *same = std::move(f);
    } else {
      fields_.push_back(std::move(f));
    }
  }
  resolve_inputs();
}

void Record::resolve_inputs() {
  // inputs_ runs parallel to fields_: entry i lists the keys for field i, and validate relies on
  // that.
  inputs_.clear();
  for (const Field& f : fields_) {
    // The order of keys is their priority. A field from_ with wire name from is read from "from"
    // alone, or from "from" and then "from_" when populate_by_name is set.
    std::vector<std::string> keys = f.input_names.empty() ? std::vector<std::string>{f.key()} : f.input_names;
    if (options_.populate_by_name && std::find(keys.begin(), keys.end(), f.name) == keys.end()) keys.push_back(f.name);
    inputs_.push_back(std::move(keys));
  }
}

const Field* Record::find(std::string_view field_name) const {
  for (const Field& f : fields_) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

ordered_json Record::validate(const ordered_json& input, const ordered_json& loc, ordered_json& errors) const {
  if (!input.is_object()) {
    errors.push_back(validation_error("model_attributes_type", loc,
                                      "Input should be a valid dictionary or object to extract fields from", input));
    return nullptr;
  }
  ordered_json out = ordered_json::object();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    const std::vector<std::string>& keys = inputs_[i];
    // The first listed key that is present wins, even when its value is null. An explicit null
    // therefore goes through the type's check and does not bring in the default.
    auto present = std::find_if(keys.begin(), keys.end(), [&](const std::string& k) { return input.contains(k); });
    if (present == keys.end()) {
      if (f.required) {
        // A missing field is reported under its preferred key: with inputs query and task the
        // location ends in "query". The echoed input is the whole surrounding object, as there is
        // no value to show.
        errors.push_back(validation_error("missing", loc_append(loc, keys.front()), MISSING_MSG, input));
        out[f.name] = nullptr;
      } else {
        // The default is stored as declared, without being checked or converted by the field's
        // type.
        out[f.name] = f.default_value;
      }
      continue;
    }
    out[f.name] = f.type.validate(input.at(*present), loc_append(loc, *present), errors);
  }
  if (options_.extra == ExtraKeys::allow) {
    for (auto it = input.begin(); it != input.end(); ++it) {
      const std::string& key = it.key();
      bool declared = std::any_of(inputs_.begin(), inputs_.end(), [&](const std::vector<std::string>& keys) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
      });
      // All accepted keys count as declared, so an unused alternative such as "task" sent beside
      // "query" is not carried as an extra. The test on out keeps an undeclared key from
      // overwriting a field whose own name it happens to match.
      if (!declared && !out.contains(key)) out[key] = it.value();
    }
  }
  return out;
}

ordered_json Record::parse(const ordered_json& input, const ordered_json& loc) const {
  ordered_json errors = ordered_json::array();
  ordered_json out = validate(input, loc, errors);
  // Thrown only after the full walk, so the exception carries the failures of all fields.
  if (!errors.empty()) throw RequestValidationError(std::move(errors));
  return out;
}

ordered_json Record::to_wire(const ordered_json& map_form) const {
  ordered_json out = ordered_json::object();
  for (const Field& f : fields_) {
    auto it = map_form.find(f.name);
    // A field absent from the map is written with its default, which is null for a field declared
    // without one. Fields are thus written in declared order whatever the order of the map.
    out[f.key()] = it == map_form.end() ? f.default_value : f.type.to_wire(*it);
  }
  if (options_.extra == ExtraKeys::allow) {
    for (const auto& [key, value] : map_form.items()) {
      // Declared names were handled above, and an extra whose key equals a wire name already
      // written must not replace that field's value.
      if (find(key) == nullptr && !out.contains(key)) out[key] = value;
    }
  }
  return out;
}

// Goes through both shapes: validate brings the handler's map to own names and to_wire renames the
// result. The handler must therefore use keys that the record accepts as input; a field with wire
// name from is not found under from_ unless populate_by_name is set.
ordered_json Record::serialize(const ordered_json& map) const {
  ordered_json errors = ordered_json::array();
  ordered_json map_form = validate(map, ordered_json::array({"response"}), errors);
  if (!errors.empty()) throw ResponseShapeError(name_, errors);
  return to_wire(map_form);
}

ordered_json Record::schema(std::string_view ref_prefix) const {
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    // The schema names the preferred input key, which differs from the written key when input
    // names are declared: inputs({"query", "task"}) lists "query".
    const std::string& key = f.input_names.empty() ? f.key() : f.input_names.front();
    ordered_json p = f.type.schema(ref_prefix);
    p["title"] = title_of(key);
    if (!f.description.empty()) p["description"] = f.description;
    if (f.required) {
      required.push_back(key);
    } else {
      p["default"] = f.default_value;
    }
    properties[key] = std::move(p);
  }
  ordered_json s = ordered_json::object();
  s["title"] = name_;
  s["type"] = "object";
  if (!options_.description.empty()) s["description"] = options_.description;
  s["properties"] = std::move(properties);
  // An empty list is left out instead of being written as "required": [].
  if (!required.empty()) s["required"] = std::move(required);
  if (options_.extra == ExtraKeys::allow) s["additionalProperties"] = true;
  if (!options_.examples.empty()) s["examples"] = options_.examples;
  return s;
}

ordered_json Record::json_schema() const {
  // The prefix must match the "$defs" key used below, or the references in this document would
  // point nowhere.
  ordered_json s = schema("#/$defs/");
  ordered_json defs = ordered_json::object();
  for (const Record* r : referenced_records({this})) {
    if (r != this) defs[r->name()] = r->schema("#/$defs/");
  }
  if (!defs.empty()) s["$defs"] = std::move(defs);
  return s;
}

void collect_nested(const ValueType& type, std::vector<const Record*>& out) {
  if (type.record_ != nullptr) {
    if (std::find(out.begin(), out.end(), type.record_) == out.end()) {
      // The record is added before its fields are visited. Two records that refer to each other
      // would otherwise recurse without end, because the search above stops at records already in
      // the list.
      out.push_back(type.record_);
      for (const Field& f : type.record_->fields()) collect_nested(f.type, out);
    }
  }
  // Follows list items and object values, so a record inside a list of lists is found as well.
  if (type.element_) collect_nested(*type.element_, out);
}

std::vector<const Record*> referenced_records(const std::vector<const Record*>& roots) {
  std::vector<const Record*> out;
  // One list is shared by all roots, so a record reached from several of them appears once.
  // Wrapping the root in a type makes it an entry of its own, ahead of the records first reached
  // through it.
  for (const Record* root : roots) collect_nested(record_type(*root), out);
  return out;
}

}  // namespace brevane::net
