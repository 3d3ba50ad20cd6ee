// Run results of every failure kind the classifier knows, with the class,
// confidence, title and repair-prompt kind line each must get; shared by the
// library, the endpoint and the HTTP route tests.
#pragma once

#include "serve/index/kb_file.h"

#include <optional>
#include <string>
#include <vector>

namespace grounding_testing {

struct FailureCase {
  std::string name;
  serve::kb::Json result;
  std::string failure_class;
  double confidence;
  std::string title;
  std::string kind_line;
};

// Line `n` (0-based) of a text, "<none>" without one.
inline std::string line_of(const std::optional<std::string>& text, int n) {
  if (!text) return "<none>";
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) {
    const auto end = text->find('\n', start);
    if (end == std::string::npos) return "<none>";
    start = end + 1;
  }
  return text->substr(start, text->find('\n', start) - start);
}

inline const serve::kb::Json WRAPPER_RESULT = {
    {"status", "exec_error"}, {"exec_error", "AttributeError: 'IPart7' object has no attribute 'Explode'"}};
inline const serve::kb::Json DRIFT_RESULT = {
    {"status", "exec_error"}, {"exec_error", "AttributeError: 'IPart7' object has no attribute 'RebuildModel'"}};

// The repair prompt's first line and the heading after its kind line.
inline const std::string PROMPT_OPENING =
    "Your previous `def run(app)` failed when executed against a LIVE ZURAZA instance.";
inline const std::string PROMPT_FEEDBACK_HEADING = "Use this runtime feedback to repair the code:";

// Kinds told apart from the run result alone.
inline const std::vector<FailureCase>& failure_cases() {
  static const std::vector<FailureCase> cases = {
      {"attribute error on a COM object", WRAPPER_RESULT, "attribute_error", 0.8,
       "AttributeError on typed COM wrapper", "Failure kind: attribute_error_typed_wrapper"},
      {"property called like a method",
       {{"status", "exec_error"}, {"exec_error", "TypeError: 'int' object is not callable"}}, "attribute_error", 0.8,
       "Property called as method", "Failure kind: property_called_as_method"},
      {"wrong argument count",
       {{"status", "exec_error"}, {"exec_error", "pywintypes.com_error: (-2147352562, 'Invalid number of parameters.')"}},
       "com_error", 0.7, "COM error / HRESULT", "Failure kind: com_error"},
      {"type mismatch",
       {{"status", "exec_error"}, {"exec_error", "pywintypes.com_error: (-2147352571, 'Type mismatch.', None, 1)"}},
       "com_error", 0.7, "COM error / HRESULT", "Failure kind: com_error"},
      {"HRESULT failure", {{"status", "exec_error"}, {"message", "Exception occurred."}, {"hresult", "0x80004005"}},
       "com_error", 0.7, "COM error / HRESULT", "Failure kind: com_error"},
      {"time-out", {{"status", "timeout"}}, "timeout", 0.95, "Execution timed out", "Failure kind: timeout"},
      {"setup error", {{"status", "setup_error"}}, "missing_setup", 0.65, "Active document is not 3D",
       "Failure kind: not_3d_document"},
      {"null object", {{"status", "exec_error"}, {"exec_error", "'NoneType' object has no attribute 'Name'"}},
       "null_object", 0.75, "Missing runtime state (None)", "Failure kind: missing_runtime_state"},
      {"task check", {{"status", "fail"}, {"value", false}}, "result_failed", 0.7, "Task check failed",
       "Failure kind: semantic_check_failed"},
      {"unrecognised exec error", {{"status", "exec_error"}, {"exec_error", "Traceback\nKeyError: 'x'"}}, "unknown",
       0.3, "Runtime failure", "Failure kind: exec_error"},
  };
  return cases;
}

// The above plus a member missing from the installed build, which needs the
// sample knowledge base's index to tell it from a plain attribute error.
inline const std::vector<FailureCase>& indexed_failure_cases() {
  static const std::vector<FailureCase> cases = [] {
    auto all = failure_cases();
    all.push_back({"missing member in the installed build", DRIFT_RESULT, "kb_build_drift", 0.8,
                   "Member in KB but not in installed build", "Failure kind: member_not_in_build"});
    return all;
  }();
  return cases;
}

}  // namespace grounding_testing
