/*
 * Builds the step value for a cast and turns any step into an ordered JSON record, in which absent
 * texts become null while an absent qi_verified or from leaves its key out.
 */
#include "serve/graph/path_step.h"

namespace serve::graph_search {
namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

PathStep make_cast_step(const std::string& target, bool qi_verified) {
  PathStep step;
  step.member = "cast(_, '" + target + "')";
  step.kind = CAST_KIND;
  step.to = target;
  step.req = 0;
  step.risk = CAST_RISK;
  step.qi_verified = qi_verified;
  return step;
}

nlohmann::ordered_json to_json(const PathStep& step) {
  nlohmann::ordered_json record;
  record["member"] = text_or_null(step.member);
  record["kind"] = text_or_null(step.kind);
  record["to"] = step.to;
  record["req"] = step.req;
  record["risk"] = text_or_null(step.risk);
  // Tests presence, not truth: a cast step whose qi_verified is false still writes the key.
  if (step.qi_verified) record["qi_verified"] = *step.qi_verified;
  if (step.from) record["from"] = *step.from;
  return record;
}

}  // namespace serve::graph_search
