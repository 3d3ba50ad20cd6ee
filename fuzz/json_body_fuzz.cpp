// libFuzzer target: the JSON body reader with its depth bound, and what the
// service does next with a body: validate it against a record (whose errors
// echo a bounded copy of the input) and write it back.
#include "brevane/net/wire/json_body.h"
#include "brevane/net/wire/records.h"
#include "brevane/text/json_text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace brevane::net;
using namespace brevane::net::types;

const Record& sample_record() {
  static const Record inner{"Inner", {field("name", text()), field("n", integer().ge(0)).with_default(0)}};
  static const Record outer{"Outer",
                            {field("query", text()).inputs({"query", "task"}), field("items", list_of(record(inner))),
                             field("flag", boolean()).with_default(false), field("ratio", number()).with_default(1.0)}};
  return outer;
}

std::size_t depth_of(const ordered_json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const ordered_json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const ordered_json body = parse_json_text(text);
    if (depth_of(body) > brevane::text::MAX_JSON_DEPTH) __builtin_trap();
    ordered_json errors = ordered_json::array();
    sample_record().validate(body, {"body"}, errors);
    for (const auto& e : errors) {
      if (brevane::text::dumps(e["input"]).size() > 4 * MAX_ECHOED_INPUT_BYTES) __builtin_trap();
    }
    brevane::text::dumps(body);
  } catch (const JsonTextError&) {
    // a refused body is an answer
  }
  return 0;
}
