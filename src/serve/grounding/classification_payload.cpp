/*
 * Turns a runner result into an answer payload in a fixed sequence. The base classifier supplies a
 * kind and hints, refine_drift may replace that kind, and the resulting kind selects the class
 * row. Member names are then appended for two of the classes. Cause and repair prompt come last
 * because both read the finished hint list.
 */
#include "serve/grounding/classification_payload.h"

#include "brevane/text/join.h"

#include <algorithm>
#include <span>

namespace serve::runtime_classify {

namespace {

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// A typed-wrapper attribute error on a member that the knowledge base knows
// means the installed build lacks it.
void refine_drift(const verify::Index& ix, const std::optional<AttributeErrorTarget>& target,
                  const std::optional<std::string>& build_status, std::string& kind,
                  std::vector<std::string>& hints) {
  if (!target) return;
  const auto& [iface, member] = *target;
  // A name counts as known if the index has it as a member or as an enum value of that interface;
  // otherwise the kind and hints stay as they came.
  const bool known = !ix.member_nodes(iface, member).empty() || ix.enum_value_node(member, iface) != nullptr;
  if (!known) return;
  kind = "member_not_in_build";
  const std::string symbol = iface + "." + member;
  // Clamps to the end of the list and takes a fresh iterator per call, since an insert can
  // invalidate earlier ones. Hints [A, B] become [A, drift, status, B]; an empty list becomes
  // [drift, status].
  const auto at = [&hints](std::size_t position) {
    return hints.begin() + static_cast<std::ptrdiff_t>(std::min(position, hints.size()));
  };
  hints.insert(at(1), "'" + symbol +
                          "' is present in the KB (validated statically) but raised AttributeError at runtime => "
                          "KB/build drift.");
  if (has_text(build_status)) hints.insert(at(2), "build_status for '" + symbol + "': " + *build_status);
}

void add_member_hints(const std::vector<std::string>& members, const std::optional<std::string>& source,
                      const std::optional<AttributeErrorTarget>& target, std::vector<std::string>& hints) {
  const std::string label = target ? target->interface_name : "object";
  // The span's first() needs a count within its size, hence the clamp; with 30 names, 24 are shown
  // and a further hint says 6 more.
  const std::size_t listed = std::min(members.size(), MEMBER_LIST_LIMIT);
  const std::string shown = brevane::text::join(std::span(members).first(listed), ", ");
  if (source && *source == MEMBERS_SOURCE_LIVE) {
    hints.push_back("Available members on the live " + label + ": " + shown);
  } else {
    hints.push_back("KB-known members of " + label + ": " + shown + " (call introspect for the REAL build members).");
  }
  if (members.size() > MEMBER_LIST_LIMIT) {
    hints.push_back("(...and " + std::to_string(members.size() - MEMBER_LIST_LIMIT) +
                    " more \u2014 call introspect for the full list)");
  }
}

}  // namespace

Json ClassificationPayload::to_json() const {
  Json out = Json::object();
  out["class"] = failure_class;
  out["confidence"] = confidence;
  out["title"] = title;
  out["cause"] = cause;
  // An absent prompt is written as null, so the key is present in every payload.
  out["repair_prompt"] = repair_prompt ? Json(*repair_prompt) : Json(nullptr);
  out["hints"] = hints;
  return out;
}

ClassificationPayload unknown_payload() {
  return {std::string(CLASS_UNKNOWN), 0.0, "No actionable runtime failure",
          "The runner result did not indicate a classifiable failure.", std::nullopt, {}};
}

ClassificationPayload classify_for_api(const Json& runner_result, const ClassifyContext& context) {
  auto info = classify_runtime_error(runner_result);
  if (!info) return unknown_payload();

  std::string kind = info->kind;
  std::vector<std::string> hints = info->hints;
  const auto target = extract_attribute_error_target(_error_text(runner_result));

  if (kind == "attribute_error_typed_wrapper" && context.index != nullptr)
    refine_drift(*context.index, target, context.build_status, kind, hints);

  // Must follow refine_drift, which changes kind by reference; looked up earlier, the class and
  // confidence would describe the unrefined error.
  const KindClass& row = class_of_kind(kind);
  ClassificationPayload payload;
  payload.failure_class = std::string(row.failure_class);
  payload.title = std::string(row.title);
  payload.confidence = confidence_of_class(row.failure_class);

  const auto& members = context.available_members;
  if (members && !members->empty() &&
      (row.failure_class == CLASS_ATTRIBUTE_ERROR || row.failure_class == CLASS_KB_BUILD_DRIFT))
    add_member_hints(*members, context.available_members_source, target, hints);

  // The front hint is copied here, before the list is moved into the payload below.
  payload.cause = hints.empty() ? "Unclassified runtime failure." : hints.front();
  payload.repair_prompt = _build_repair_prompt(kind, hints);
  payload.hints = std::move(hints);
  return payload;
}

}  // namespace serve::runtime_classify
