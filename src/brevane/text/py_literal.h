// JSON values written in the literal notation of the agents' script
// language, as the self-check commands print answers: {'key': 'text',
// 'n': 1, 'ok': True, 'none': None, 'list': [1.5, 'a']}.
//
//   py_literal(answer["served"])   // "{'node_count': 371, ...}"
//
// Texts are single-quoted unless they hold a single quote and no double
// quote; backslashes and control characters are escaped; other characters
// are written as themselves. Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brevane::text {

std::string py_literal(const nlohmann::ordered_json& value);
std::string py_text_literal(std::string_view text);

}  // namespace brevane::text
