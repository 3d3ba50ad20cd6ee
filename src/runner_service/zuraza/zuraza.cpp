/*
 * Drives ZURAZA-3D through the COM client's Dispatch objects: attaches to it, reads a state
 * snapshot, closes or adds documents and runs named setup steps. connect() yields the application
 * object that the other operations take. apply_setup hands the steps one by one to apply_step,
 * which acts and then judges the outcome by what the application reports. A ClientError mostly
 * ends here as an empty value, a false or a failed step, while connect and active_document let it
 * through.
 */
#include "runner_service/zuraza/zuraza.h"

#include "runner_service/com/client.h"
#include "runner_service/com/errors.h"

namespace runner_service::zuraza {
namespace {

using com::ClientError;
using com::Dispatch;
using com::Variant;
using Json = nlohmann::ordered_json;

// Reads ActiveDocument; nothing when there is none, an exception when it
// cannot be read.
std::optional<Dispatch> active_document(const Dispatch& app) {
  Variant doc = app.get("ActiveDocument");
  if (doc.is_null()) return std::nullopt;
  return doc.as_dispatch();
}

// An unreadable count is kept apart from a real 0: apply_step fails "close_all" on it, and state
// leaves its key null.
std::optional<std::int64_t> open_documents(const Dispatch& app) {
  try {
    return app.get("Documents").as_dispatch().get("Count").as_int();
  } catch (const ClientError&) {
    return std::nullopt;
  }
}

StepResult ensure_step(const Dispatch& app, const std::string& step, int document_type) {
  if (ensure_document(app, document_type)) return {step, StepResult::Outcome::done, ""};
  return {step, StepResult::Outcome::failed, "no active document after Documents.Add"};
}

StepResult apply_step(const Dispatch& app, const std::string& step) {
  if (step == "zuraza_running") {
    if (application_name(app)) return {step, StepResult::Outcome::done, ""};
    return {step, StepResult::Outcome::failed, "application name unreadable"};
  }
  if (step == "close_all") {
    close_all(app);
    // close_all swallows errors, so a fresh count decides: 0 is done, 2 gives "2 document(s) still
    // open".
    auto left = open_documents(app);
    if (left && *left == 0) return {step, StepResult::Outcome::done, ""};
    return {step, StepResult::Outcome::failed,
            left ? std::to_string(*left) + " document(s) still open" : "document count unreadable"};
  }
  if (step == "ensure_3d_doc" || step == "doc_3d_opened" || step == "ensure_part_doc")
    return ensure_step(app, step, DOC_TYPE_PART);
  if (step == "ensure_drawing_doc") return ensure_step(app, step, DOC_TYPE_DRAWING);
  if (step == "ensure_assembly_doc") return ensure_step(app, step, DOC_TYPE_ASSEMBLY);
  return {step, StepResult::Outcome::skipped, "unknown setup step"};
}

}  // namespace

// apply_step compares names itself and does not consult this list, so a new step needs a branch
// there as well as an entry here.
const std::vector<std::string>& SETUP_STEPS() {
  static const std::vector<std::string> steps = {"zuraza_running",     "close_all",         "ensure_3d_doc",
                                                 "doc_3d_opened",      "ensure_part_doc",   "ensure_drawing_doc",
                                                 "ensure_assembly_doc"};
  return steps;
}

ComAvailability com_available() {
  if (auto missing = com::com_client_missing()) return {false, "pywin32 missing: " + *missing};
  return {true, "pywin32 present"};
}

void coinit() {}

Dispatch connect() { return connect(com::limits_from_env()); }

Dispatch connect(const com::ClientLimits& limits) {
  coinit();
  // Tested before the endpoint is dereferenced, so a missing client ends as ClientMissing.
  if (auto missing = com::com_client_missing()) throw com::ClientMissing(*missing);
  return com::dispatch(PROG_ID, *com::current_endpoint(), limits);
}

std::optional<std::string> application_name(const Dispatch& app) {
  try {
    return app.call("ApplicationName", {Variant(true)}).as_string();
  } catch (const ClientError&) {
  }
  try {
    return app.get("ApplicationName").as_string();
  } catch (const ClientError&) {
    return std::nullopt;
  }
}

// The keys start as null and are filled as reads succeed, so a failure part way keeps what was
// already read. No active document gives present false and type null.
Json state(const Dispatch& app) {
  Json snapshot = {{"open_documents", nullptr}, {"active_document_present", nullptr}, {"active_document_type", nullptr}};
  if (auto count = open_documents(app)) snapshot["open_documents"] = *count;
  std::optional<Dispatch> doc;
  try {
    doc = active_document(app);
    snapshot["active_document_present"] = doc.has_value();
  } catch (const ClientError&) {
    return snapshot;
  }
  if (!doc) return snapshot;
  try {
    std::string name;
    try {
      name = doc->get("Name").as_string();
    } catch (const com::MemberNotFound&) {
      // a document without a name counts as unnamed
    }
    // An empty name, or a document without the Name member, falls back to the class name; another
    // ClientError from Name leaves the type null.
    snapshot["active_document_type"] = name.empty() ? doc->class_name() : name;
  } catch (const ClientError&) {
  }
  return snapshot;
}

void close_all(const Dispatch& app) {
  Dispatch docs = app;
  std::int64_t count = 0;
  try {
    docs = app.get("Documents").as_dispatch();
    count = docs.get("Count").as_int();
  } catch (const ClientError&) {
    return;
  }
  // Counts down because closing a document can shift those after it: with 3 open the indices are
  // 2, 1, 0, and closing 2 leaves 1 and 0 in place.
  for (std::int64_t i = count - 1; i >= 0; --i) {
    try {
      docs.call("Item", {Variant(i)}).as_dispatch().call("Close", {Variant(0)});
    } catch (const ClientError&) {
      // this document stays open; the others are still closed
    }
  }
}

bool ensure_document(const Dispatch& app, int document_type) {
  try {
    // An active document of another type also counts; document_type matters just for Add.
    if (active_document(app)) return true;
  } catch (const ClientError&) {
  }
  const std::vector<std::vector<Variant>> forms = {{Variant(document_type), Variant(true)}, {Variant(document_type)}, {}};
  for (const auto& args : forms) {
    try {
      app.get("Documents").as_dispatch().call("Add", args);
      // Add returning is not enough: while no document is active, the next form is tried.
      if (active_document(app)) return true;
    } catch (const ClientError&) {
      // the next argument form
    }
  }
  return false;
}

std::vector<StepResult> apply_setup(const Dispatch& app, const std::vector<std::string>& steps) {
  std::vector<StepResult> results;
  for (const std::string& step : steps) results.push_back(apply_step(app, step));
  return results;
}

bool setup_succeeded(const std::vector<StepResult>& results) {
  // Skipped steps count as ok, and an empty list succeeds.
  for (const StepResult& r : results)
    if (!r.ok()) return false;
  return true;
}

}  // namespace runner_service::zuraza
