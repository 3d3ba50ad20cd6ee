// The classification payload that the runtime-classify endpoint answers: a
// failure class with its confidence, title, cause, repair prompt and hints,
// refined for knowledge-base/build drift and extended with the real member
// list of the failing interface.
//
//   auto payload = classify_for_api(runner_result, {.index = &ix,
//                                                   .available_members = names,
//                                                   .available_members_source = "live"});
//   payload.to_json()  // {"class": ..., "confidence": ..., "title": ..., "cause": ...,
//                      //  "repair_prompt": ..., "hints": [...]}
//
// Every call returns a complete payload: a runner result without a
// classifiable failure gives unknown_payload(). A runner result that is not a
// JSON object is a caller error (std::invalid_argument). Only reads the
// index; safe from any number of threads.
#pragma once

#include "serve/grounding/runtime_classify.h"
#include "serve/index/index.h"

#include <optional>
#include <string>
#include <vector>

namespace serve::runtime_classify {

struct ClassificationPayload {
  std::string failure_class;
  double confidence = 0.0;
  std::string title;
  std::string cause;
  std::optional<std::string> repair_prompt;
  std::vector<std::string> hints;

  // {"class", "confidence", "title", "cause", "repair_prompt", "hints"}.
  Json to_json() const;
  bool operator==(const ClassificationPayload&) const = default;
};

// The payload for a runner result that holds no classifiable failure.
ClassificationPayload unknown_payload();

// What the caller knows beyond the runner result. Unset values (nullptr,
// nullopt, an empty list or text) add nothing.
struct ClassifyContext {
  const verify::Index* index = nullptr;
  // Member names of the failing interface, shown in a hint.
  std::optional<std::vector<std::string>> available_members{};
  // "live" for names from the live runner; anything else means knowledge base.
  std::optional<std::string> available_members_source{};
  // Installed-build status of the failing member ("build_confirmed", "kb_only", "unknown").
  std::optional<std::string> build_status{};
};

// The source value that marks member names taken from the live runner.
inline constexpr std::string_view MEMBERS_SOURCE_LIVE = "live";
// How many member names one hint shows.
inline constexpr std::size_t MEMBER_LIST_LIMIT = 24;

ClassificationPayload classify_for_api(const Json& runner_result, const ClassifyContext& context = {});

}  // namespace serve::runtime_classify
