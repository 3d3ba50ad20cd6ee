// The healing rules of live runs, apart from any transport: a dead worker
// (HTTP 502, or the runner's "worker died" / "worker produced no result")
// gets one resend after a short pause; a broken COM wrapper cache ("gen_py"
// with "CLSIDToPackageMap") gets the cache cleared and one resend. Only a
// failed answer (ok not true, status not "pass") is examined, and only the
// runner's own fields (message, traceback_tail, error), never the script's
// result text: a passing script is never run twice. Nor is a script that
// declares it may change the document (risk other than read, query or
// safe_read): its fault is answered with a note that it was not rerun.
//
//   Json answer = with_self_healing(send_run, [&] { client.clear_gencache(); }, env.sleep, "read");
//   // answer["warnings"] holds "runner worker restarted" after a resend
//
// Stateless; the callbacks decide everything else.
#pragma once

#include "brevane/client/error.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::client {

inline constexpr const char* WORKER_RESTARTED = "runner worker restarted";
inline constexpr const char* GEN_PY_RECOVERED = "gen_py auto-recovered";

// Whether an answer reports a run that did not pass.
bool is_failed_answer(const Json& answer);
// The lower-cased text of the runner's own fault fields of an answer or
// error body; "" for anything but an object.
std::string runner_fault_text(const Json& payload);
bool is_worker_died(const Json& payload);
bool is_gen_py_failure(const Json& payload);
// Appends each new warning that the answer's "warnings" do not hold yet;
// the answer itself when there is nothing to add.
Json add_run_warnings(Json answer, const std::vector<std::string>& warnings);

// Whether a script of this declared risk only reads, so that running it
// once more cannot change anything.
bool reads_only(std::string_view risk);
// The note on a run that was not repeated: "<fault>; the script was not
// rerun: its risk is '<risk>' ...".
std::string not_rerun_note(std::string_view fault, std::string_view risk);

using Pause = std::function<void(std::chrono::duration<double>)>;
Json with_self_healing(const std::function<Json()>& call, const std::function<void()>& clear_cache,
                       const Pause& pause, std::string_view risk);

// The setup step a "missing_setup" classification names: the first hint (then
// the repair prompt) that mentions "ensure_3d_doc" or "zuraza_running",
// the former winning within one text.
std::optional<std::string> setup_step_from_hints(const std::vector<Json>& hints, const std::optional<std::string>& repair_prompt);

}  // namespace brevane::client
