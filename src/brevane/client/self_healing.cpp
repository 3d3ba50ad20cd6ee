/*
 * Wraps a run call so that two known runner faults are repaired on the spot and the run is sent
 * again. Thrown errors are dealt with first and answers second, so the answer to a resend made
 * after an error passes the same checks as a first answer. The test for each fault searches one
 * lower-cased text joined from the payload's fault fields. The declared risk decides whether a
 * resend may happen at all, and the warnings gathered on the way are merged into the answer at the
 * end.
 */
#include "brevane/client/self_healing.h"

#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"

#include <algorithm>

namespace brevane::client {
namespace {

// The pause before resending to a worker that died, so its supervisor can
// replace it.
constexpr std::chrono::duration<double> RESTART_PAUSE{0.25};

std::string as_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return text::dumps(value);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

bool is_failed_answer(const Json& answer) {
  if (!answer.is_object()) return false;
  // A missing key reads as null, so {} counts as failed, while {"ok": false, "status": "pass"}
  // does not: either sign of success is enough.
  const Json ok = answer.value("ok", Json(nullptr));
  return ok != true && answer.value("status", Json(nullptr)) != "pass";
}

std::string runner_fault_text(const Json& payload) {
  if (!payload.is_object()) return "";
  std::string joined;
  for (const char* key : {"message", "traceback_tail", "error"}) {
    // The line break keeps a phrase from forming across two fields, such as a message ending in
    // "worker " before an error starting with "died".
    if (payload.contains(key)) joined += as_text(payload[key]) + "\n";
  }
  return text::ascii_lower(joined);
}

bool is_worker_died(const Json& payload) {
  const std::string text = runner_fault_text(payload);
  return contains(text, "worker died") || contains(text, "worker produced no result");
}

bool is_gen_py_failure(const Json& payload) {
  const std::string text = runner_fault_text(payload);
  // Both search words must be lower case, since the text searched already is.
  return contains(text, "gen_py") && contains(text, "clsidtopackagemap");
}

Json add_run_warnings(Json answer, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return answer;
  Json merged = Json::array();
  const Json existing = answer.value("warnings", Json(nullptr));
  if (existing.is_array()) {
    for (const auto& item : existing) merged.push_back(as_text(item));
  } else if (!existing.is_null() && existing != false && existing != "") {
    merged.push_back(as_text(existing));
  }
  // Duplicates are sought only among the answer's own warnings: ["a"] with new "a", "b", "b" gives
  // ["a", "b", "b"], so two restarts in one run show as two entries.
  const Json before = merged;
  for (const auto& warning : warnings) {
    if (std::find(before.begin(), before.end(), Json(warning)) == before.end()) merged.push_back(warning);
  }
  answer["warnings"] = std::move(merged);
  return answer;
}

// The match is exact, so an empty or unknown risk counts as one that may change the document.
bool reads_only(std::string_view risk) { return risk == "read" || risk == "query" || risk == "safe_read"; }

std::string not_rerun_note(std::string_view fault, std::string_view risk) {
  return std::string(fault) + "; the script was not rerun: its risk is '" + std::string(risk) +
         "', so it may have changed the document already";
}

namespace {

// A failed answer left as it is, with the note as a warning and, unless the
// answer has a text of its own for people, as its feedback.
Json answer_not_rerun(Json answer, const std::string& note) {
  answer = add_run_warnings(std::move(answer), {note});
  if (!text::truthy(answer.value("feedback", Json(nullptr)))) {
    const Json message = answer.value("message", Json(nullptr));
    // The note first: a long message (a dead worker's error output) is cut when the feedback is bounded.
    answer["feedback"] = text::truthy(message) ? note + "\n" + as_text(message) : note;
  }
  return answer;
}

}  // namespace

Json with_self_healing(const std::function<Json()>& call, const std::function<void()>& clear_cache,
                       const Pause& pause, std::string_view risk) {
  const bool may_rerun = reads_only(risk);
  std::vector<std::string> warnings;
  Json answer;
  try {
    answer = call();
  } catch (const BrevaneError& e) {
    // A degraded runner (crash-loop guard) is never asked again.
    if (e.status_code() == 503) throw;
    if (e.status_code() != 502 && !is_worker_died(e.payload())) throw;
    if (!may_rerun) throw BrevaneError(not_rerun_note(e.what(), risk), e.response(), e.payload());
    pause(RESTART_PAUSE);
    // This second call has no handler of its own: an error it throws goes straight to the caller.
    answer = call();
    warnings.push_back(WORKER_RESTARTED);
  }
  if (is_failed_answer(answer)) {
    if (is_gen_py_failure(answer)) {
      // Clearing comes before the risk check, because the note for a run that is not repeated says
      // that the cache was cleared.
      clear_cache();
      if (!may_rerun) return answer_not_rerun(std::move(answer), not_rerun_note("COM cache cleared", risk));
      answer = call();
      warnings.push_back(GEN_PY_RECOVERED);
    } else if (is_worker_died(answer)) {
      if (!may_rerun) return answer_not_rerun(std::move(answer), not_rerun_note("the runner's worker died", risk));
      pause(RESTART_PAUSE);
      answer = call();
      warnings.push_back(WORKER_RESTARTED);
    }
  }
  return add_run_warnings(std::move(answer), warnings);
}

std::optional<std::string> setup_step_from_hints(const std::vector<Json>& hints,
                                                 const std::optional<std::string>& repair_prompt) {
  std::vector<std::string> candidates;
  for (const auto& hint : hints) candidates.push_back(as_text(hint));
  if (repair_prompt && !repair_prompt->empty()) candidates.push_back(*repair_prompt);
  // Text order outranks step order: hints "start zuraza_running" and "call ensure_3d_doc" give
  // "zuraza_running", because the first text is searched for both steps before the second is
  // looked at.
  for (const auto& candidate : candidates) {
    const std::string lowered = text::ascii_lower(candidate);
    for (const char* step : {"ensure_3d_doc", "zuraza_running"}) {
      if (contains(lowered, step)) return step;
    }
  }
  return std::nullopt;
}

}  // namespace brevane::client
