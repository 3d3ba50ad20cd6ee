// The base result record that every client call returns: `ok`, `request_id`,
// `status`, a bounded `feedback` and the raw payload, plus the derived verdict
// `passed`. Making a record of any kind bounds its feedback once, through
// compact_feedback, under the record's kind word (its status when that is
// non-empty, else the kind name without "Result", lower-cased).
//
//   auto record = SDKResult::from_raw(payload, "gost_search");
//   if (!record.passed()) std::cout << record.feedback.value_or("") << '\n';
//
// Records are plain values owned by the caller; not safe to share between
// threads while one of them changes a record. The payload readers below
// (value_at, optional_text, list_of, map_or_empty, feedback_from_error) are the
// shared vocabulary of every kind's mapping.
#pragma once

#include "brevane/records/feedback.h"
#include "brevane/records/printed_form.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevane::records {

using JsonList = std::vector<Json>;
using Text = std::optional<std::string>;

// The five fields every record is made from.
struct ResultFields {
  Json ok = nullptr;  // as the payload gives it; null when absent
  Text request_id = {};
  Text status = {};
  Text feedback = {};
  Json raw = Json::object();
};

// Name and printed value of one field, for a record's printed form.
using PrintedField = std::pair<std::string, std::string>;

class SDKResult {
 public:
  explicit SDKResult(ResultFields fields) : SDKResult(std::move(fields), "SDKResult") {}
  virtual ~SDKResult() = default;
  SDKResult(const SDKResult&) = default;
  SDKResult& operator=(const SDKResult&) = default;
  SDKResult(SDKResult&&) = default;
  SDKResult& operator=(SDKResult&&) = default;

  // The payload's ok, request_id and feedback (else its error text), with
  // the given status.
  static SDKResult from_raw(const Json& raw, Text status = std::nullopt);

  // True only when `ok` is true (or the number 1): an answer that carries no
  // `ok` has not passed.
  bool passed() const;

  // Appends `line` to the feedback (after `separator` when there is text
  // already) and bounds the whole text again, so text added after the
  // record was made stays within the limits too.
  void append_feedback(std::string_view line, std::string_view separator = "\n");

  // "KindName(ok=True, request_id='req_…', …)": every field but raw.
  std::string repr() const;
  const std::string& kind_name() const { return kind_name_; }

  bool operator==(const SDKResult& other) const;

  Json ok;
  Text request_id;
  Text status;
  Text feedback;
  Json raw;

 protected:
  // Runs the completion step; `kind_name` is the record kind's name.
  SDKResult(ResultFields fields, std::string kind_name);
  virtual std::vector<PrintedField> own_fields() const { return {}; }

 private:
  std::string kind_word() const;

  std::string kind_name_;
  Text unbounded_feedback_;  // the trimmed text before bounding
};

// The payload's ok and request_id with the given status and feedback.
ResultFields payload_fields(const Json& raw, Text status, Text feedback = std::nullopt);

// Payload readers. A payload that is not an object has no members; a missing
// member reads as null.
const Json& value_at(const Json& payload, std::string_view key);
// null as absent, a text as itself, any other value in its text form.
Text optional_text(const Json& value);
// A new list of the entries of a truthy array; empty for anything else.
JsonList list_of(const Json& value);
// The value when it is an object, else an empty object.
Json map_or_empty(const Json& value);
// The payload's error message when truthy, else its error code; absent
// without an error object.
Text feedback_from_error(const Json& payload);
// The first truthy member of `source` among `keys`, else the payload's error
// text.
Text first_truthy_or_error(const Json& raw, const Json& source, std::initializer_list<const char*> keys);
// Integers as themselves, booleans 1/0, floats truncated, integer texts
// parsed; anything else `fallback`.
std::int64_t safe_int(const Json& value, std::int64_t fallback);
bool truthy(const Json& value);

// Printed-form helpers for own_fields().
PrintedField printed(std::string name, const Json& value);
PrintedField printed(std::string name, const Text& value);
PrintedField printed(std::string name, const JsonList& value);
PrintedField printed(std::string name, std::int64_t value);
template <typename Record>
PrintedField printed(std::string name, const std::optional<Record>& record) {
  return {std::move(name), record ? record->repr() : "None"};
}

}  // namespace brevane::records
