// The check pipeline: grounding context, verification, a live run when
// verification passed, and the classification of a failed run.
#include "brevane/client/client.h"

#include "brevane/text/join.h"

namespace brevane::client {
namespace {

// A verification answer without "ok" has not failed, so it lets the run go.
bool ok_or_absent(const Json& ok) { return ok.is_null() || records::truthy(ok); }

// Leaving out absent and empty feedback keeps the joined text free of stray blank sections.
void add_part(std::vector<std::string>& parts, const Text& feedback) {
  if (feedback && !feedback->empty()) parts.push_back(*feedback);
}

}  // namespace

CheckResult Client::check_file(const std::string& task, const fs::path& path, const CheckOptions& options) {
  ContextResult context = this->context(task, {.retrieval_backend = options.retrieval_backend});
  VerifyResult verification = verify_file(path);
  // Starts as the verdict of the verification and is replaced by that of the run if one takes
  // place, so the last stage reached decides.
  Json ok = verification.ok;
  std::vector<std::string> parts;
  add_part(parts, context.feedback);
  add_part(parts, verification.feedback);
  std::optional<RunResult> run;
  std::optional<ClassifyResult> classification;
  if (options.live && ok_or_absent(verification.ok)) {
    run = run_file(path, {.setup = options.setup});
    ok = run->ok;
    add_part(parts, run->feedback);
    // A run without a verdict is classified too, since null is not equal to true.
    if (run->ok != true) {
      classification = classify(*run, {.task = task, .code_path = path, .context = context.context});
      add_part(parts, classification->feedback);
    }
  }
  // Stricter than the test that lets the run go: with live off and a verification that has no
  // "ok", the check reports "fail".
  const bool passed = ok == true;
  Text feedback = parts.empty() ? Text() : Text(text::join(parts, "\n\n"));
  // The raw answers and the request identifier are copied here, before the records are moved into
  // the result below; moving first would leave them empty. Stages that did not take place appear
  // as null.
  CheckResult check({.ok = ok,
                     .request_id = verification.request_id,
                     .status = passed ? "pass" : "fail",
                     .feedback = std::move(feedback),
                     .raw = {{"context", context.raw},
                             {"verify", verification.raw},
                             {"run", run ? run->raw : Json(nullptr)},
                             {"classify", classification ? classification->raw : Json(nullptr)}}});
  check.context_result = std::move(context);
  check.verify_result = std::move(verification);
  check.run_result = std::move(run);
  check.classify_result = std::move(classification);
  return check;
}

}  // namespace brevane::client
