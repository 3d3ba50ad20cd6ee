/*
 * Searches the graph for a path to each wanted interface and turns each one found into a JSON
 * record whose verdict starts as unknown. The found paths then go to the compiler oracle in one
 * batch, and its verdicts overwrite the records in place. `records` and `paths` grow together, so
 * index i means the same target in both.
 */
#include "serve/context/structured_paths.h"

#include "serve/graph/dedupe.h"
#include "serve/graph/path_text.h"

namespace serve::graph_search {

std::string call_text(const std::vector<PathStep>& steps, std::string_view start, std::string_view target) {
  if (steps.empty()) return std::string(start) + " as " + std::string(target);
  std::string text;
  for (const auto& step : steps) {
    if (!text.empty()) text += " -> ";
    text += _format_step(step);
  }
  return text;
}

std::vector<nlohmann::ordered_json> _structured_paths(const Index& ix, const TransitionGraph& tg,
                                                      std::string_view start,
                                                      const std::vector<std::string>& targets,
                                                      const PathOracle& oracle) {
  std::vector<std::string> candidates;
  for (const auto& target : targets) {
    if (target.starts_with("I")) candidates.push_back(target);
  }
  std::vector<nlohmann::ordered_json> records;
  std::vector<Path> paths;
  for (const auto& target : _dedupe(candidates)) {
    auto steps = tg.path(start, target, STRUCTURED_PATH_DEPTH);
    // An unreachable target gets no record, while a path that is present but empty gets one, with
    // the "as" form in `call`.
    if (!steps) continue;
    nlohmann::ordered_json step_records = nlohmann::ordered_json::array();
    for (const auto& step : *steps) step_records.push_back(to_json(step));
    records.push_back({{"from", start},
                       {"to", target},
                       {"steps", std::move(step_records)},
                       {"text", _format_path(*steps)},
                       {"call", call_text(*steps, start, target)},
                       {"returns", target},
                       {"compiler", VERDICT_UNKNOWN}});
    // The steps are moved last because the record above still reads them for three of its fields.
    paths.push_back(std::move(*steps));
  }
  if (paths.empty()) return records;
  try {
    if (!oracle.enabled()) return records;
    const auto results = oracle.check(ix, paths, start);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto* result = serve::compiler_oracle::result_for_signature(results, paths[i]);
      // A path without a result, or a result without a verdict, keeps "unknown".
      if (result && result->valid) records[i]["compiler"] = *result->valid ? VERDICT_VALID : VERDICT_INVALID;
    }
  } catch (const std::exception&) {
    // Fail open: the verdicts assigned so far stay, the rest remain unknown.
  }
  return records;
}

}  // namespace serve::graph_search
