#include "brevane/net/wire/json_body.h"

namespace brevane::net {

JsonTextError::JsonTextError(std::string reason, std::size_t position)
    : std::runtime_error(reason), reason_(std::move(reason)), position_(position) {}

ordered_json parse_json_text(std::string_view text) {
  try {
    return ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 1: <reason>"
    std::string message = e.what();
    std::size_t colon = message.find(": ");
    std::string reason = colon == std::string::npos ? message : message.substr(colon + 2);
    throw JsonTextError(std::move(reason), e.byte > 0 ? e.byte - 1 : 0);
  }
}

}  // namespace brevane::net
