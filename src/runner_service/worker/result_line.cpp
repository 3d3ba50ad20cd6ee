/*
 * Writes a record as one marked line and reads such a line back strictly. read_result_channel()
 * checks and strips the marker and the line end, then passes the rest to decode_result_record(),
 * which replaces the non-finite tokens before it parses, because standard JSON has no such tokens.
 * Bad framing or content comes back as a reading of kind invalid with a reason, which keeps it
 * distinct from a channel that held nothing.
 */
#include "runner_service/worker/result_line.h"

#include "brevane/text/json_text.h"

#include <array>

namespace runner_service::worker {

std::string result_line(const nlohmann::ordered_json& record) {
  return std::string(RESULT_MARKER) + brevane::text::dumps(record) + "\n";
}

ChannelReading read_result_channel(std::string_view text) {
  auto invalid = [](std::string fault) { return ChannelReading{ChannelReading::Kind::invalid, {}, std::move(fault)}; };
  if (text.empty()) return {};
  // substr() shortens itself to what is there, so a text cut off inside the marker, such as
  // "__RES", compares unequal and is invalid too.
  if (text.substr(0, RESULT_MARKER.size()) != RESULT_MARKER) return invalid("text before the result marker");
  std::string_view body = text.substr(RESULT_MARKER.size());
  // "\r\n" has to be tried first: with only the "\n" removed, the "\r" left behind would be
  // refused by the check for further lines.
  if (body.ends_with("\r\n")) body.remove_suffix(2);
  else if (body.ends_with('\n')) body.remove_suffix(1);
  else return invalid("the result line does not end");
  // JSON allows no raw line break inside a string, only its escape, so one found here cannot
  // belong to a valid string value.
  if (body.find_first_of("\r\n") != std::string_view::npos) return invalid("more than one line on the result channel");
  auto record = decode_result_record(body);
  if (!record) return invalid("the result line holds no single JSON object");
  return {ChannelReading::Kind::record, std::move(*record), {}};
}

std::string replace_non_finite_tokens(std::string_view text) {
  // "-Infinity" needs an entry of its own; with "Infinity" alone the minus sign would stay and
  // give "-null", which is no JSON.
  static constexpr std::array<std::string_view, 3> TOKENS = {"-Infinity", "Infinity", "NaN"};
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  // One pass that tracks whether it is inside a string: {"a": NaN, "b": "NaN"} becomes {"a": null,
  // "b": "NaN"}. Token ends are not checked, so NaNs becomes nulls, which is as invalid as before
  // and is left to the parser.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // An escaped character is copied together with its backslash, so that \" does not end the
      // string. The bound covers a text that stops right after a backslash.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    // The opening quote itself is copied at the end of this round, since no token starts with a
    // quote.
    if (c == '"') in_string = true;
    bool replaced = false;
    for (std::string_view token : TOKENS) {
      if (text.substr(i, token.size()) == token) {
        out += "null";
        i += token.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::optional<nlohmann::ordered_json> decode_result_record(std::string_view text) {
  auto value = brevane::text::parse_json_text(replace_non_finite_tokens(text));
  // Valid JSON that is no object, such as [1] or 3, is refused just like a parse failure.
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace runner_service::worker
