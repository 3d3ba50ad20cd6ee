/*
 * Builds the classify answer by gathering context for classify_for_api and wrapping the payload it
 * returns. The failing interface and member come from the error text. The member list is asked of
 * the live runner first and taken from the index if that yields nothing, and its source is
 * recorded beside it; the build status comes from the index in both cases. Without an index or an
 * attribute-error message, the result is classified with no enrichment.
 */
#include "serve/grounding/runtime_classify_endpoint.h"

#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"
#include "serve/graph/members.h"
#include "serve/grounding/classification_payload.h"
#include "serve/grounding/runner_introspect.h"

#include <stdexcept>

namespace serve::runtime_classify {

namespace {

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// "IPart7.Name -> BSTR  [property_get]" -> "IPart7.Name"; the call form and a
// sibling's "  (via S)" end at the first "(".
std::string member_name_of_signature(std::string_view signature) {
  // The cut at "(" also drops any arrow behind the parentheses. Without a "(", find gives npos and
  // substr keeps the whole signature.
  std::string text = brevane::text::strip(signature.substr(0, signature.find('(')));
  const auto arrow = text.find(" -> ");
  return arrow == std::string::npos ? text : brevane::text::strip(std::string_view(text).substr(0, arrow));
}

std::vector<std::string> kb_member_names(const verify::Index& ix, const graph_search::CoImplMap* coimpl,
                                         std::string_view iface) {
  const auto signatures = coimpl != nullptr ? graph_search::members_of(ix, *coimpl, iface, KB_MEMBER_LIMIT)
                                            : graph_search::members_of(ix, iface, KB_MEMBER_LIMIT);
  std::vector<std::string> names;
  names.reserve(signatures.size());
  for (const auto& signature : signatures) names.push_back(member_name_of_signature(signature));
  return names;
}

}  // namespace

RunnerAccess runner_access_from_settings() {
  const auto& s = config::settings();
  return {s.RUNNER_URL, s.RUNNER_TOKEN};
}

// Starts with message, whereas _error_text starts with exec_error, so the two can pick different
// texts from one result. False and 0 count as set here; only null and empty strings, arrays or
// objects are passed over.
std::string endpoint_error_text(const Json& runner_result) {
  if (!runner_result.is_object()) throw std::invalid_argument("runner result must be a JSON object");
  for (auto name : {"message", "exec_error", "check_error", "traceback_tail"}) {
    const Json& value = kb::field(runner_result, name);
    const bool empty = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
                       ((value.is_array() || value.is_object()) && value.empty());
    if (empty) continue;
    return kb::plain_text(value);
  }
  return {};
}

Json runtime_classify_answer(const Json& runner_result, const verify::Index* index, const RunnerAccess& runner,
                             const graph_search::CoImplMap* coimpl) {
  ClassifyContext context{.index = index};
  const auto target = extract_attribute_error_target(endpoint_error_text(runner_result));
  if (target && index != nullptr) {
    if (has_text(runner.url)) {
      // Can block for the default time-out; the invalid_argument for a URL without a scheme is not
      // caught here and reaches the caller.
      auto real = introspect_members_via_runner(target->interface_name, *runner.url, runner.token);
      // An empty list counts as no answer, so the knowledge base fills in below.
      if (real && !real->empty()) {
        context.available_members = std::move(*real);
        context.available_members_source = "live";
      }
    }
    if (!context.available_members || context.available_members->empty()) {
      context.available_members = kb_member_names(*index, coimpl, target->interface_name);
      context.available_members_source = "kb";
    }
    context.build_status = index->build_status_for("member", {target->interface_name, target->member});
  }

  const ClassificationPayload payload = classify_for_api(runner_result, context);
  // An unknown class still counts as classified when there is a repair prompt to offer.
  const bool classified = payload.failure_class != CLASS_UNKNOWN || has_text(payload.repair_prompt);
  Json summary = Json::object();
  summary["classified"] = classified;
  summary["class"] = payload.failure_class;
  Json answer = Json::object();
  answer["classification"] = payload.to_json();
  answer["summary"] = std::move(summary);
  return answer;
}

}  // namespace serve::runtime_classify
