/*
 * Rates a candidate path by adding bonuses and subtracting penalties, with most of the judgement
 * resting on its terminal step.
 */
#include "serve/context/path_scoring.h"

#include "serve/retrieval/tokenizer.h"

#include <string>
#include <unordered_set>

namespace serve::graph_search {
namespace {

// As a set, a word repeated in the prompt or in a symbol counts once.
std::unordered_set<std::string> token_set(std::string_view text) {
  const auto tokens = serve::semantic_search::tokenize(text);
  return {tokens.begin(), tokens.end()};
}

// Builds the Interface.Member form in which validated symbols are looked up; a missing part
// becomes empty text.
std::string dotted(const PathStep& step) { return step.from.value_or("") + "." + step.member.value_or(""); }

double call_shape_bonus(std::string_view intent, const std::string& kind) {
  if (intent == "create" && kind == "method") return CREATE_METHOD_BONUS;
  if ((intent == "read" || intent == "query") && kind == "property_get") return READ_GETTER_BONUS;
  if (intent == "modify" && (kind == "property_put" || kind == "method")) return MODIFY_CALL_BONUS;
  return 0.0;
}

}  // namespace

// Searches from the end, because trailing casts only change the type of what the last real call
// returned.
const PathStep* _terminal_step(const std::vector<PathStep>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (!it->is_cast()) return &*it;
  }
  return steps.empty() ? nullptr : &steps.back();
}

// For intent "create", a path from the start interface with one cast and then a method returning
// an interface scores 1.0 - 0.15 - 0.16 + 0.3 + 0.1 = 1.09, before shared words and validated
// steps.
double _score_path(const std::vector<PathStep>& steps, std::string_view prompt, std::string_view start,
                   std::string_view intent, const ValidatedSymbols& validated) {
  // Needed before front() and the terminal dereference below, which require at least one step.
  if (steps.empty()) return 0.0;
  const auto query_tokens = token_set(prompt);
  double score = 0.0;
  if (steps.front().from && *steps.front().from == start) score += ENTRY_BONUS;
  std::size_t casts = 0;
  for (const auto& step : steps) casts += step.is_cast() ? 1 : 0;
  score -= CAST_PENALTY * static_cast<double>(casts);
  // Casts count as steps too, so each one costs 0.23 in total.
  score -= STEP_PENALTY * static_cast<double>(steps.size());

  const PathStep& terminal = *_terminal_step(steps);
  score += call_shape_bonus(intent, terminal.kind.value_or(""));
  std::size_t shared = 0;
  for (const auto& token : token_set(serve::semantic_search::_symbol_terms(dotted(terminal)))) {
    shared += query_tokens.count(token);
  }
  score += SHARED_TOKEN_BONUS * static_cast<double>(shared);
  if (terminal.to.starts_with("I")) score += INTERFACE_RETURN_BONUS;
  if (!validated.empty()) {
    for (const auto& step : steps) {
      if (!step.is_cast() && validated.count(dotted(step))) score += VALIDATED_STEP_BONUS;
    }
  }
  return score;
}

double _score_path(const std::vector<PathStep>& steps, std::string_view prompt, std::string_view start,
                   std::string_view intent) {
  // Returns before loading, so an empty path scores 0 even where the symbols cannot be loaded.
  if (steps.empty()) return 0.0;
  return _score_path(steps, prompt, start, intent, *load_validated_symbols());
}

}  // namespace serve::graph_search
