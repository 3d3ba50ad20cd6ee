// Records of the live side: a run of an agent script, the runner's setup
// steps, an introspection, the classification of a failed run, and the
// whole-file check that bundles four of them. The status argument of each
// from_raw is accepted and not used.
//
//   auto run = RunResult::from_raw(payload);            // status "pass", "exec_error", ...
//   auto why = ClassifyResult::from_raw(classified);    // status = the failure class
//   CheckResult check({.ok = false, .status = "fail", .feedback = joined, .raw = steps});
//   check.run_result = run;
//
// Plain values; see result.h for the shared rules.
#pragma once

#include "brevane/records/grounding_records.h"
#include "brevane/records/result.h"

namespace brevane::records {

// POST /v1/run on the runner; status = the payload's status.
class RunResult : public SDKResult {
 public:
  explicit RunResult(ResultFields fields) : SDKResult(std::move(fields), "RunResult") {}
  static RunResult from_raw(const Json& raw, Text status = std::nullopt);

  Text job_id;
  Text result_repr;
  Json result_json = nullptr;
  Text exception_type;
  Text message;
  Text traceback_tail;
  Json state_after = nullptr;
  JsonList warnings;  // added by the client library when it repeated the run

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// POST /v1/setup; status "setup".
class SetupResult : public SDKResult {
 public:
  explicit SetupResult(ResultFields fields) : SDKResult(std::move(fields), "SetupResult") {}
  static SetupResult from_raw(const Json& raw, Text status = std::nullopt);

  Json state = Json::object();

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// POST /v1/introspect; status "introspect".
class IntrospectResult : public SDKResult {
 public:
  explicit IntrospectResult(ResultFields fields) : SDKResult(std::move(fields), "IntrospectResult") {}
  static IntrospectResult from_raw(const Json& raw, Text status = std::nullopt);

  Text interface_name;  // the payload's "interface"
  Text expression;
  Text source_typelib;
  Text object_type;
  JsonList members;
  std::int64_t count = 0;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// POST /v1/runtime/classify; status = the classification's class.
class ClassifyResult : public SDKResult {
 public:
  explicit ClassifyResult(ResultFields fields) : SDKResult(std::move(fields), "ClassifyResult") {}
  static ClassifyResult from_raw(const Json& raw, Text status = std::nullopt);

  Text failure_class;
  Json confidence = nullptr;
  Text cause;
  JsonList hints;
  Text repair_prompt;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// The client library's whole-file check; it gives status, feedback and raw.
class CheckResult : public SDKResult {
 public:
  explicit CheckResult(ResultFields fields) : SDKResult(std::move(fields), "CheckResult") {}

  std::optional<ContextResult> context_result;
  std::optional<VerifyResult> verify_result;
  std::optional<RunResult> run_result;
  std::optional<ClassifyResult> classify_result;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

}  // namespace brevane::records
