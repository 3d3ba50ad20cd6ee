/*
 * Collects Owner.Member symbols from JSON lines by filtering rows on their result and scanning the
 * message of each kept row with a word-bounded pattern. The loader runs the same reader through a
 * process-wide cache, so both entry points follow the same parsing rules.
 */
#include "serve/graph/validated_symbols.h"

#include "brevane/text/pattern.h"
#include "serve/foundation/config.h"
#include "serve/graph/kb_lines.h"
#include "serve/graph/single_entry_cache.h"


namespace serve::graph_search {
namespace {

using brevane::text::Pattern;

// An interface name, a dot and a member name on Unicode word boundaries.
const Pattern& validated_symbol_pattern() {
  static const Pattern pattern(R"(\b(I[A-Za-z0-9_]+\.[A-Za-z0-9_]+)\b)");
  return pattern;
}

SingleEntryCache<ValidatedSymbols> cache;

}  // namespace

ValidatedSymbols read_validated_symbols(const fs::path& path) {
  ValidatedSymbols symbols;
  const auto text = read_optional_text(path);
  if (!text) return symbols;
  const auto& pattern = validated_symbol_pattern();
  kb::for_each_json_line(*text, path, {.not_object = kb::NonObjectRow::reject}, [&](kb::Json&& row, std::size_t number) {
    const kb::Json& result = kb::field(row, "result");
    if (!result.is_string() || result.get_ref<const std::string&>() != "ok") return;
    const kb::Json& message = kb::field(row, "message");
    // Tested before the type check: a message that fails this test is skipped quietly, while a
    // truthy one that is not text stops the whole read.
    if (!truthy(message)) return;
    if (!message.is_string()) {
      throw kb::KnowledgeBaseFormatError(path.string() + ":" + std::to_string(number) + ": message is not text");
    }
    // The set drops repeats; from "ran IPart7.Update()" it takes IPart7.Update without the
    // parentheses.
    for (const auto symbol : pattern.find_all(message.get_ref<const std::string&>())) symbols.emplace(symbol);
  });
  return symbols;
}

std::shared_ptr<const ValidatedSymbols> load_validated_symbols() {
  return cache.get([] {
    return read_for_cache<ValidatedSymbols>(read_validated_symbols, serve::config::settings().VALIDATION_RESULTS);
  });
}

}  // namespace serve::graph_search
