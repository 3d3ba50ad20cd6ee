// libFuzzer target: the JSON Lines reader of the knowledge-base and cache
// files, under each policy for bad lines.
#include "serve/foundation/json_lines.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace serve::kb;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const JsonLinesOptions policies[] = {{}, {.not_json = BadLine::reject, .not_object = NonObjectRow::reject},
                                       {.not_object = NonObjectRow::skip}};
  for (const JsonLinesOptions& options : policies) {
    try {
      std::size_t last = 0;
      for_each_json_line(text, "fuzz.jsonl", options, [&](Json&& row, std::size_t number) {
        if (number <= last) __builtin_trap();  // rows come in file order, once each
        last = number;
        if (options.not_object == NonObjectRow::skip && !row.is_object()) __builtin_trap();
        (void)truthy(row);
      });
    } catch (const KnowledgeBaseFormatError&) {
      // a rejected line is an answer
    }
  }
  return 0;
}
