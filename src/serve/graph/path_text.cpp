/*
 * Renders steps as one-line texts for display, a whole path being its steps rendered one by one
 * and joined.
 */
#include "serve/graph/path_text.h"

namespace serve::graph_search {
namespace {

const std::string& or_none(const std::optional<std::string>& text) {
  static const std::string none = "None";
  return text ? *text : none;
}

std::string cast_text(const PathStep& step) { return "cast(" + or_none(step.from) + " -> " + step.to + ")"; }

}  // namespace

std::string _format_step(const PathStep& step, bool call_shape) {
  if (step.is_cast()) return cast_text(step);
  std::string text = or_none(step.from) + "." + or_none(step.member);
  // An absent kind compares unequal to "method", so such a step is shown without "(...)".
  if (call_shape && step.kind == "method") text += "(...)";
  return text + " -> " + step.to;
}

std::string _format_path(const std::vector<PathStep>& steps) {
  if (steps.empty()) return "(already the right type)";
  std::string text;
  for (const auto& step : steps) {
    // Empty only before the first step, since each rendered step holds at least " -> ".
    if (!text.empty()) text += " => ";
    text += _format_step(step, /*call_shape=*/false);
  }
  return text;
}

}  // namespace serve::graph_search
