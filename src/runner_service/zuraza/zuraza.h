// The runner's door to ZURAZA-3D: the application's COM class, whether the
// COM client is there, the attach, the application name, the three-key state
// snapshot, closing every document, making sure a document is active, and the
// named setup steps.
//
//   Dispatch app = connect();
//   std::vector<StepResult> done = apply_setup(app, {"close_all", "ensure_part_doc"});
//   nlohmann::ordered_json now = state(app);
//   // {"open_documents": 1, "active_document_present": true, "active_document_type": "Part1"}
//
// Every operation is a blocking call on the calling thread; each wait on the
// application is bounded by the COM client's limits (com::ClientLimits).
// Nothing is cached between calls. ZURAZA errors never leave
// application_name, state, close_all, ensure_document or apply_setup.
#pragma once

#include "runner_service/com/client.h"
#include "runner_service/com/dispatch.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace runner_service::zuraza {

// The ProgID of the ZURAZA-3D application object of the API 7 library.
inline constexpr const char* PROG_ID = "ZURAZA.Application.7";

// Document type codes handed to Documents.Add.
inline constexpr int DOC_TYPE_PART = 4;
inline constexpr int DOC_TYPE_DRAWING = 1;
inline constexpr int DOC_TYPE_ASSEMBLY = 5;

// The seven setup step names, in their documented order.
const std::vector<std::string>& SETUP_STEPS();

struct ComAvailability {
  bool available = false;
  std::string message;  // "pywin32 present" or "pywin32 missing: <reason>"
};

// Never throws.
ComAvailability com_available();

// Initialises COM on the calling thread; errors are ignored. The stand-in
// needs no per-thread set-up, so this only keeps the call sites' shape.
void coinit();

// Attaches anew to PROG_ID, with the limits of com::limits_from_env() or the
// given ones. Throws com::ClientMissing when the COM client is missing and
// com::ComError when the attach fails.
com::Dispatch connect();
com::Dispatch connect(const com::ClientLimits& limits);

// ApplicationName(true) as a call, else read as a property; nothing when both fail.
std::optional<std::string> application_name(const com::Dispatch& app);

// {open_documents, active_document_present, active_document_type}, each
// null when it cannot be read.
nlohmann::ordered_json state(const com::Dispatch& app);

// Closes the documents from the last index down to 0 with Close(0); errors
// of single documents are skipped.
void close_all(const com::Dispatch& app);

// Returns at once when a document is active; else tries Documents.Add with
// (type, true), (type) and () until a document is active. Returns whether a
// document is active at the end.
bool ensure_document(const com::Dispatch& app, int document_type);

// The outcome of one setup step.
struct StepResult {
  enum class Outcome { done, failed, skipped };
  std::string step;
  Outcome outcome = Outcome::done;
  std::string detail;  // why a step failed or was skipped; empty when done
  bool ok() const { return outcome != Outcome::failed; }
};

// Applies the steps in order. A step fails when it did not reach its effect
// ("close_all": documents still open; "ensure_*": no active document;
// "zuraza_running": no application name); an unknown name is skipped. A
// failed step never stops the later ones.
std::vector<StepResult> apply_setup(const com::Dispatch& app, const std::vector<std::string>& steps);
// True when every step is ok.
bool setup_succeeded(const std::vector<StepResult>& results);

}  // namespace runner_service::zuraza
