// Reading diagnostic records for the agent-facing feedback blocks.
//
//   diagnostic_text(d, "message")   // "" when absent or no text
//   diagnostic_position(d)          // " (line 3, column 5)" from line 3, col 4; "" without a line
//
// Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace serve::diagnostic_text {

std::string diagnostic_text(const nlohmann::ordered_json& d, const char* key);

// The record's 1-based line and its 0-based "col" shown counted from 1.
std::string diagnostic_position(const nlohmann::ordered_json& d);

}  // namespace serve::diagnostic_text
