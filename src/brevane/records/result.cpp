/*
 * Builds the base record from a payload and keeps its feedback bounded. The readers pull fields
 * out of the JSON, payload_fields gathers them, and the constructor bounds the text through
 * compact_feedback while keeping the full trimmed text aside. append_feedback later extends that
 * kept text and bounds it afresh. Derived kinds add their fields through own_fields(), which both
 * repr() and equality use.
 */
#include "brevane/records/result.h"

#include "brevane/text/json_text.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

namespace brevane::records {
namespace {

const Json& null_json() {
  static const Json null_value = nullptr;
  return null_value;
}

}  // namespace

SDKResult::SDKResult(ResultFields fields, std::string kind_name)
    : ok(std::move(fields.ok)),
      request_id(std::move(fields.request_id)),
      status(std::move(fields.status)),
      feedback(std::move(fields.feedback)),
      raw(std::move(fields.raw)),
      kind_name_(std::move(kind_name)) {
  // Runs once the members are set, since kind_word() reads status and kind_name_ and the bounding
  // reads raw. The full text is saved before feedback is overwritten with its bounded form.
  if (feedback) unbounded_feedback_ = text::strip(*feedback);
  feedback = compact_feedback(feedback, kind_word(), raw);
}

std::string SDKResult::kind_word() const {
  if (status && !status->empty()) return *status;
  std::string word = kind_name_;
  // The search restarts at the front after each removal, so repeated occurrences go too; with no
  // status, "HealthResult" gives "health".
  for (auto at = word.find("Result"); at != std::string::npos; at = word.find("Result")) word.erase(at, 6);
  return text::lower(word);
}

SDKResult SDKResult::from_raw(const Json& raw, Text status) {
  return SDKResult(payload_fields(raw, std::move(status), first_truthy_or_error(raw, raw, {"feedback"})));
}

bool SDKResult::passed() const {
  // Only a boolean or a number can pass: 1 and 1.0 do, while 2, null and the text "1" do not.
  if (ok.is_boolean()) return ok.get<bool>();
  return ok.is_number() && ok == 1;
}

void SDKResult::append_feedback(std::string_view line, std::string_view separator) {
  // Starts from the unbounded text, not from feedback, so that text already bounded is not bounded
  // a second time. Text assigned straight to feedback is therefore not carried into the next
  // append.
  std::string joined = unbounded_feedback_.value_or("");
  if (!joined.empty()) joined += separator;
  joined += line;
  unbounded_feedback_ = text::strip(joined);
  feedback = compact_feedback(joined, kind_word(), raw);
}

std::string SDKResult::repr() const {
  std::vector<PrintedField> fields{printed("ok", ok), printed("request_id", request_id), printed("status", status),
                                   printed("feedback", feedback)};
  for (auto& field : own_fields()) fields.push_back(std::move(field));
  std::string out = kind_name_ + "(";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].first + "=" + fields[i].second;
  }
  return out + ")";
}

bool SDKResult::operator==(const SDKResult& other) const {
  return kind_name_ == other.kind_name_ && ok == other.ok && request_id == other.request_id &&
         status == other.status && feedback == other.feedback && raw == other.raw &&
         own_fields() == other.own_fields();
}

ResultFields payload_fields(const Json& raw, Text status, Text feedback) {
  return {.ok = value_at(raw, "ok"),
          .request_id = optional_text(value_at(raw, "request_id")),
          .status = std::move(status),
          .feedback = std::move(feedback),
          .raw = raw};
}

// The result refers into payload or to the shared null, so payload must stay alive and unchanged
// while the reference is in use.
const Json& value_at(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return null_json();
  const auto it = payload.find(key);
  return it == payload.end() ? null_json() : *it;
}

Text optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return text_form(value);
}

JsonList list_of(const Json& value) {
  if (!value.is_array()) return {};
  return JsonList(value.begin(), value.end());
}

Json map_or_empty(const Json& value) { return value.is_object() ? value : Json::object(); }

Text feedback_from_error(const Json& payload) {
  const Json& error = value_at(payload, "error");
  if (!error.is_object()) return std::nullopt;
  const Json& message = value_at(error, "message");
  return optional_text(truthy(message) ? message : value_at(error, "code"));
}

// Keys are tried in the given order on source, but the error text comes from raw, so source may be
// a nested part of the payload.
Text first_truthy_or_error(const Json& raw, const Json& source, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (truthy(value_at(source, key))) return optional_text(value_at(source, key));
  }
  return feedback_from_error(raw);
}

std::int64_t safe_int(const Json& value, std::int64_t fallback) { return text::_safe_int(value, fallback); }

bool truthy(const Json& value) { return text::truthy(value); }

PrintedField printed(std::string name, const Json& value) { return {std::move(name), printed_form(value)}; }

PrintedField printed(std::string name, const Text& value) {
  // An absent text prints as bare None, while the text "None" prints quoted as 'None'.
  return {std::move(name), value ? printed_form(Json(*value)) : "None"};
}

PrintedField printed(std::string name, const JsonList& value) {
  return {std::move(name), printed_form(Json(value))};
}

PrintedField printed(std::string name, std::int64_t value) { return {std::move(name), std::to_string(value)}; }

}  // namespace brevane::records
