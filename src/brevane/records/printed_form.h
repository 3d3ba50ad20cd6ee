// The texts that feedback shows for JSON values: the printed form, as
// Python's repr() writes the decoded value, and the text form, which leaves
// texts as they are.
//
//   printed_form(json{{"a", 1}, {"b", nullptr}})  -> {'a': 1, 'b': None}
//   printed_form(json("it's"))                     -> "it's"
//   text_form(json("x"))  -> x        text_form(json(true))  -> True
//
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace brevane::records {

using Json = nlohmann::ordered_json;

// null as None, booleans as True/False, integers in decimal, floats in their
// shortest round-trip form (nan, inf, -inf when not finite), texts quoted and
// escaped, lists and maps with ", " and ": " between their parts.
std::string printed_form(const Json& value);

// A text unchanged; every other value in its printed form.
std::string text_form(const Json& value);

}  // namespace brevane::records
