/*
 * Turns retrieval hits into a text block of ranked call chains. A hit with a symbol expands into
 * zero or more paths, which are scored, sorted, de-duplicated by their rendered text, adjusted by
 * compiler verdicts and sorted again before the cut to the top few. The action, member, owner and
 * return lists are read off the surviving paths, with member hits appended, and the closure fills
 * the helper list with what is not yet listed. The order matters: duplicates go only after the
 * first sort, and the compiler sees only the leading unique paths.
 */
#include "serve/context/semantic_context.h"

#include "brevane/text/join.h"
#include "serve/context/path_scoring.h"
#include "serve/context/semantic_hints.h"
#include "serve/context/task_steps.h"
#include "serve/graph/dedupe.h"
#include "serve/graph/path_text.h"
#include "serve/retrieval/closure.h"
#include "serve/retrieval/corpus.h"
#include "serve/retrieval/factory.h"
#include "serve/retrieval/query_intent.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <unordered_set>

namespace serve::graph_search {
namespace {

namespace ss = serve::semantic_search;
using serve::compiler_oracle::result_for_signature;

struct Candidate {
  // The score stays the path scorer's own value: compiler boosts go into a separate vector and
  // never change it.
  Path steps;
  std::string key;  // the rendering, and the identity for de-duplication
  double score = 0.0;
};

std::string path_key(const Path& steps) {
  std::string key;
  for (const auto& step : steps) {
    if (!key.empty()) key += " -> ";
    key += _format_step(step);
  }
  return key;
}

// The steps that lead from `start` to `owner`: the graph's path, else the
// owner's best incoming step (none needed when the owner is the start).
Path prefix_to(const TransitionGraph& tg, std::string_view start, const std::string& owner) {
  // An empty path counts as no path, so the fallback below still gets its chance.
  if (auto path = tg.path(start, owner, SEMANTIC_PATH_DEPTH); path && !path->empty()) return std::move(*path);
  if (owner != start) {
    // This step may come from a type that `start` does not reach within the depth limit, so the
    // chain need not begin at `start`.
    if (const PathStep* access = _best_incoming_access(tg, owner)) return {*access};
  }
  return {};
}

// The candidate paths of one hit, in the order they are made.
void add_candidates(const Index& ix, const TransitionGraph& tg, const ss::Hit& hit, std::string_view start,
                    bool create, std::vector<Path>& out) {
  const auto& symbol = hit.symbol;
  // A dot, not `hit.kind`, marks a member symbol. The last dot splits it, so "A.B.C" has the owner
  // "A.B".
  if (const auto dot = symbol.rfind('.'); dot != std::string::npos) {
    const std::string owner = symbol.substr(0, dot);
    for (auto& [returns, node] : _member_return_types(ix, symbol, create)) {
      Path path = prefix_to(tg, start, owner);
      PathStep step = member_step(owner, *node, returns);
      if (create) {
        auto own_creation = _append_create_step(ix, owner);
        // In a create task, a hit that is no creation method gives way to its owner's creation
        // step: a hit on ISketchs.Count would become ISketchs.Add. Several nodes of one member can
        // then give the same path, which the later de-duplication removes. The hit's own step
        // stays when it creates something itself or when the owner has no creation method.
        if (own_creation && !is_create_method(step.kind.value_or(""), step.member.value_or(""))) {
          path.push_back(std::move(*own_creation));
        } else {
          path.push_back(std::move(step));
          if (auto next = _append_create_step(ix, returns)) path.push_back(std::move(*next));
        }
      } else {
        path.push_back(std::move(step));
      }
      out.push_back(std::move(path));
    }
    return;
  }
  if (hit.kind != "type") return;
  // A type the graph reaches gets just that path, even in a create task. The creation step below
  // is for types without one, including `start` itself if its path is empty.
  if (auto path = tg.path(start, symbol, SEMANTIC_PATH_DEPTH); path && !path->empty()) {
    out.push_back(std::move(*path));
    return;
  }
  if (!create) return;
  auto creation = _append_create_step(ix, symbol);
  if (!creation) return;
  if (const PathStep* access = _best_incoming_access(tg, symbol)) {
    out.push_back({*access, std::move(*creation)});
  } else {
    out.push_back({std::move(*creation)});
  }
}

// Stable sort by the given scores, highest first.
void rank(std::vector<Candidate>& candidates, const std::vector<double>& scores) {
  // Positions are sorted, not candidates, because `scores` is matched by position: {0.2, 0.9, 0.9}
  // gives the order 1, 2, 0. `scores` itself keeps the old order, so it no longer fits the
  // candidates after the call.
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<Candidate> sorted;
  sorted.reserve(candidates.size());
  for (std::size_t i : order) sorted.push_back(std::move(candidates[i]));
  candidates = std::move(sorted);
}

// Verdicts for the first `oracle.top()` candidates; none on any failure.
std::optional<OracleResults> compiler_verdicts(const Index& ix, const std::vector<Candidate>& candidates,
                                               std::string_view start, const PathOracle& oracle) {
  try {
    if (!oracle.enabled() || candidates.empty()) return std::nullopt;
    // Clamping to 1 before the cast keeps a negative setting from wrapping to a huge unsigned
    // count, and a setting of 0 still checks one path.
    const auto top = static_cast<std::size_t>(std::max<std::int64_t>(1, oracle.top()));
    std::vector<Path> checked;
    for (std::size_t i = 0; i < candidates.size() && i < top; ++i) checked.push_back(candidates[i].steps);
    return oracle.check(ix, checked, start);
  } catch (const std::exception&) {
    return std::nullopt;  // fail open: rank by path scores alone
  }
}

// No value covers three cases: the compiler gave no results, this path was not among those
// checked, or its result carries no verdict.
std::optional<bool> verdict_of(const std::optional<OracleResults>& results, const Path& steps) {
  if (!results) return std::nullopt;
  // The lookup goes by the steps and not by position, so it still works after the candidates have
  // been sorted again.
  const auto* result = result_for_signature(*results, steps);
  return result ? result->valid : std::nullopt;
}

std::vector<std::string> first(std::vector<std::string> items, std::size_t limit) {
  // Repeats go before the cut so they do not use up the limit: a, a, b with limit 2 gives a, b.
  items = _dedupe(items);
  if (items.size() > limit) items.resize(limit);
  return items;
}

void add_section(std::vector<std::string>& lines, const char* heading, const std::vector<std::string>& items) {
  if (items.empty()) return;
  lines.emplace_back();
  lines.emplace_back(heading);
  for (const auto& item : items) lines.push_back("  - " + item);
}

std::string text_or_none(const std::optional<std::string>& value) { return value.value_or("None"); }

}  // namespace

std::string _semantic_api_context(const Index& ix, const TransitionGraph& tg, std::string_view prompt,
                                  std::string_view start, std::int64_t k, const ContextSources& sources) {
  // A supplied retriever that is itself null ends in empty text; it does not fall back to the
  // default one.
  const auto retriever = sources.retriever ? *sources.retriever : ss::default_retriever();
  if (!retriever) return {};
  const auto hits = retriever->query(prompt, k);
  if (hits.empty()) return {};

  // The closure feeds only the nearby helpers. The retriever's own documents
  // are shared with it, not copied.
  const ss::DocList docs = !retriever->docs().empty() ? ss::DocList(retriever, &retriever->docs()) : ss::load_corpus();
  const auto hints = semantic_graph_hints(docs, sources.edges_path);
  // The limit grows with k but never drops below 16: k = 8 gives 24, k = 4 gives 16.
  const auto closure = ss::api_closure_symbols(ix, hits, prompt, *hints, std::max<std::int64_t>(16, 3 * k));

  const std::string intent = ss::task_intent(prompt);
  const bool create = intent == "create";
  const auto validated = sources.validated ? sources.validated : load_validated_symbols();

  std::vector<Path> paths;
  for (const auto& hit : hits) {
    if (!hit.symbol.empty()) add_candidates(ix, tg, hit, start, create, paths);
  }
  std::vector<Candidate> candidates;
  std::vector<double> scores;
  for (auto& path : paths) {
    // Score and key are taken first, since the path is moved into its candidate afterwards.
    const double score = _score_path(path, prompt, start, intent, *validated);
    std::string key = path_key(path);
    candidates.push_back({std::move(path), std::move(key), score});
    scores.push_back(score);
  }
  rank(candidates, scores);

  // Because the list is already sorted, the copy kept of each key is the one with the highest
  // score.
  std::unordered_set<std::string> seen;
  std::vector<Candidate> unique;
  for (auto& candidate : candidates) {
    if (seen.insert(candidate.key).second) unique.push_back(std::move(candidate));
  }

  const auto results = compiler_verdicts(ix, unique, start, sources.path_oracle());
  std::vector<double> final_scores;
  for (const auto& candidate : unique) {
    const auto valid = verdict_of(results, candidate.steps);
    // A refuted path at 1.0 falls to 0.25, below an unchecked one at 0.5, while a confirmed one at
    // 0.6 rises to 0.95.
    const double boost = !valid ? 0.0 : *valid ? COMPILER_VALID_BOOST : COMPILER_INVALID_BOOST;
    final_scores.push_back(candidate.score + boost);
  }
  rank(unique, final_scores);
  // The cut waits for the boosts, so a confirmed path from below the top three can still move up
  // into it.
  if (unique.size() > SEMANTIC_TOP_PATHS) unique.resize(SEMANTIC_TOP_PATHS);

  std::vector<std::string> actions, members, owners, returns;
  for (const auto& candidate : unique) {
    const PathStep* terminal = _terminal_step(candidate.steps);
    if (terminal && !terminal->is_cast()) {
      actions.push_back(text_or_none(terminal->from) + "." + text_or_none(terminal->member) + " -> " + terminal->to +
                        " [" + text_or_none(terminal->kind) + "]");
    }
  }
  for (const auto& candidate : unique) {
    for (const auto& step : candidate.steps) {
      if (step.is_cast()) continue;
      owners.push_back(step.from.value_or(""));
      members.push_back(text_or_none(step.from) + "." + text_or_none(step.member));
      if (step.to.starts_with("I")) returns.push_back(step.to);
    }
  }
  // Hits come after the paths, so the limits below favour names from the ranked chains.
  for (const auto& hit : hits) {
    const auto dot = hit.symbol.rfind('.');
    if (hit.kind != "member" || dot == std::string::npos) continue;
    members.push_back(hit.symbol);
    owners.push_back(hit.symbol.substr(0, dot));
  }
  members = first(std::move(members), SEMANTIC_ACTION_MEMBERS);
  owners = first(std::move(owners), SEMANTIC_OWNER_TYPES);
  returns = first(std::move(returns), SEMANTIC_RETURN_TYPES);
  // Only names that survived the limits are excluded, so a member cut above can return as a
  // helper.
  std::set<std::string> listed(members.begin(), members.end());
  listed.insert(owners.begin(), owners.end());
  listed.insert(returns.begin(), returns.end());
  std::vector<std::string> helpers;
  for (const auto& symbol : _dedupe(closure)) {
    if (!listed.count(symbol)) helpers.push_back(symbol);
  }
  if (helpers.size() > SEMANTIC_HELPERS) helpers.resize(SEMANTIC_HELPERS);

  std::vector<std::string> lines;
  if (!unique.empty()) {
    lines.emplace_back("API path:");
    for (const auto& candidate : unique) {
      const auto valid = verdict_of(results, candidate.steps);
      const char* label = !valid ? "" : *valid ? " [compiler:valid]" : " [compiler:invalid]";
      lines.push_back("  - " + candidate.key + label);
    }
  }
  // Different chains can end in the same call, so repeated actions are merged here.
  add_section(lines, "Action:", _dedupe(actions));
  add_section(lines, "Action members:", members);
  add_section(lines, "Owner types:", owners);
  add_section(lines, "Return types:", returns);
  add_section(lines, "Nearby helpers:", helpers);

  return brevane::text::join(lines, "\n");
}

}  // namespace serve::graph_search
