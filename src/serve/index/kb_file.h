// The values of knowledge-base records: the plain text of a JSON value,
// lenient field access and integers. Reading the files themselves (whole files, JSON
// Lines rows, the one JSON parser) is in serve/foundation/json_lines.h, which
// this header brings in.
//
//   kb::text_field(row, "kind")        // "" unless a text
//   kb::plain_text(kb::field(row, "name"))
//
// Stateless; safe from any thread.
#pragma once

#include "serve/foundation/json_lines.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serve::kb {

// The text Python's str() gives for the value: texts as themselves, null as
// "None", booleans as "True"/"False", numbers in decimal (floats as repr);
// arrays and objects in their JSON form.
std::string plain_text(const Json& value);

// plain_text of the value, the empty text for null.
std::string text_or_empty(const Json& value);

// The text at `value[key]` when it is a string, else empty text.
std::string text_field(const Json& value, std::string_view key);

// `value[key]` when present, else null; a non-object value has no fields.
const Json& field(const Json& value, std::string_view key);

// The number of an integer value, an unsigned one above the 64-bit signed
// range cut to its maximum; nullopt for any other value (booleans included).
std::optional<std::int64_t> integer_value(const Json& value);

}  // namespace serve::kb
