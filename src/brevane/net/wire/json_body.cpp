#include "brevane/net/wire/json_body.h"

#include "brevane/text/json_text.h"

namespace brevane::net {
namespace {

// A reason quotes the text it stopped at; a huge token must not make a huge answer.
constexpr std::size_t MAX_REASON_BYTES = 200;

// "[json.exception.parse_error.101] parse error at line 1, column 1: <reason>" -> "<reason>"
std::string reason_of(const nlohmann::json::exception& e) {
  const std::string message = e.what();
  const std::size_t colon = message.find(": ");
  const std::size_t bracket = message.find("] ");
  std::string reason = colon != std::string::npos   ? message.substr(colon + 2)
                       : bracket != std::string::npos ? message.substr(bracket + 2)
                                                      : message;
  return brevane::text::utf8_prefix(reason, MAX_REASON_BYTES);
}

}  // namespace

JsonTextError::JsonTextError(std::string reason, std::size_t position)
    : std::runtime_error(reason), reason_(std::move(reason)), position_(position) {}

ordered_json parse_json_text(std::string_view text) {
  if (auto at = brevane::text::first_too_deep_bracket(text)) {
    throw JsonTextError("arrays and objects nested deeper than " + std::to_string(brevane::text::MAX_JSON_DEPTH) +
                            " levels",
                        *at);
  }
  try {
    return ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    throw JsonTextError(reason_of(e), e.byte > 0 ? e.byte - 1 : 0);
  } catch (const nlohmann::json::out_of_range& e) {
    // A number too large for a double, e.g. 1e400; the library names no position.
    throw JsonTextError(reason_of(e), 0);
  }
}

}  // namespace brevane::net
