/*
 * Reads text and position from loosely typed JSON diagnostics and gives an empty string where a
 * field is missing or of the wrong type, so callers can append the answer untested.
 */
#include "serve/compiler/diagnostic_text.h"

namespace serve::diagnostic_text {

std::string diagnostic_text(const nlohmann::ordered_json& d, const char* key) {
  if (!d.is_object()) return {};
  auto found = d.find(key);
  return found != d.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string diagnostic_position(const nlohmann::ordered_json& d) {
  if (!d.is_object()) return "";
  auto line = d.find("line");
  if (line == d.end() || !line->is_number_integer()) return "";
  std::string text = " (line " + std::to_string(line->get<std::int64_t>());
  auto col = d.find("col");
  // A column appears only together with a line.
  if (col != d.end() && col->is_number_integer()) text += ", column " + std::to_string(col->get<std::int64_t>() + 1);
  return text + ")";
}

}  // namespace serve::diagnostic_text
