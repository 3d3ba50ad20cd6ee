// Classification of a failed live run: one runner result (status, error
// texts, HRESULT, returned value) becomes a failure kind with repair hints,
// and the repair block that asks the agent to rewrite its `def run(app):`.
//
//   auto info = classify_runtime_error({{"status", "exec_error"},
//                                       {"exec_error", "'IPart7' object has no attribute 'Foo'"}});
//   info->kind   // "attribute_error_typed_wrapper"
//   _build_repair_prompt(info->kind, info->hints)   // "Your previous `def run(app)` failed ..."
//
// A runner result is a JSON object; an absent key reads as null and only the
// keys named below are read. A result that is not an object is a caller
// error (std::invalid_argument). Pure functions over read-only tables: safe
// from any number of threads.
#pragma once

#include "serve/index/kb_file.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::runtime_classify {

using Json = kb::Json;

// The coarse failure classes that clients and the classification payload use.
inline constexpr std::string_view CLASS_MISSING_SETUP = "missing_setup";
inline constexpr std::string_view CLASS_NULL_OBJECT = "null_object";
inline constexpr std::string_view CLASS_ATTRIBUTE_ERROR = "attribute_error";
inline constexpr std::string_view CLASS_COM_ERROR = "com_error";
inline constexpr std::string_view CLASS_TIMEOUT = "timeout";
inline constexpr std::string_view CLASS_RESULT_FAILED = "result_failed";
inline constexpr std::string_view CLASS_KB_BUILD_DRIFT = "kb_build_drift";
inline constexpr std::string_view CLASS_UNKNOWN = "unknown";

// The kind of the class table that stands for every kind not listed in it.
inline constexpr std::string_view KIND_RUNTIME_FAILURE = "runtime_failure";

struct KindClass {
  std::string_view kind;
  std::string_view failure_class;
  std::string_view title;
};

// Failure kind -> (class, title), in table order.
inline constexpr std::array<KindClass, 11> _KIND_TO_CLASS = {{
    {"semantic_check_failed", CLASS_RESULT_FAILED, "Task check failed"},
    {"property_called_as_method", CLASS_ATTRIBUTE_ERROR, "Property called as method"},
    {"generic_document_needs_cast", CLASS_ATTRIBUTE_ERROR, "Generic document needs cast"},
    {"nonexistent_active_document3d", CLASS_ATTRIBUTE_ERROR, "Nonexistent member ActiveDocument3D"},
    {"attribute_error_typed_wrapper", CLASS_ATTRIBUTE_ERROR, "AttributeError on typed COM wrapper"},
    {"member_not_in_build", CLASS_KB_BUILD_DRIFT, "Member in KB but not in installed build"},
    {"missing_runtime_state", CLASS_NULL_OBJECT, "Missing runtime state (None)"},
    {"com_error", CLASS_COM_ERROR, "COM error / HRESULT"},
    {"not_3d_document", CLASS_MISSING_SETUP, "Active document is not 3D"},
    {"timeout", CLASS_TIMEOUT, "Execution timed out"},
    {KIND_RUNTIME_FAILURE, CLASS_UNKNOWN, "Runtime failure"},
}};

struct ClassConfidence {
  std::string_view failure_class;
  double confidence;
};

inline constexpr std::array<ClassConfidence, 8> _CLASS_CONFIDENCE = {{
    {CLASS_ATTRIBUTE_ERROR, 0.8},
    {CLASS_NULL_OBJECT, 0.75},
    {CLASS_COM_ERROR, 0.7},
    {CLASS_TIMEOUT, 0.95},
    {CLASS_RESULT_FAILED, 0.7},
    {CLASS_MISSING_SETUP, 0.65},
    {CLASS_KB_BUILD_DRIFT, 0.8},
    {CLASS_UNKNOWN, 0.3},
}};

// The confidence of a class that the table does not hold.
inline constexpr double DEFAULT_CLASS_CONFIDENCE = 0.3;

// How much of the error text the repair info keeps, in characters.
inline constexpr std::size_t RAW_ERROR_TAIL_CHARS = 1200;

// The class and title of a failure kind; kinds outside the table take the
// "runtime_failure" row.
const KindClass& class_of_kind(std::string_view kind);
double confidence_of_class(std::string_view failure_class);

// What classify_runtime_error found.
struct RepairInfo {
  std::string kind;
  std::vector<std::string> hints;  // in the order produced; never empty
  std::string raw_error_tail;      // the last 1200 characters of the error text

  // {"kind", "hints", "raw_error_tail"}.
  Json to_json() const;
};

// The (interface, member) of a Python attribute-error message such as
// "'IPart7' object has no attribute 'Foo'".
struct AttributeErrorTarget {
  std::string interface_name;
  std::string member;
  bool operator==(const AttributeErrorTarget&) const = default;
};

// The first attribute-error message anywhere in `text`; nullopt for an empty
// text or when there is none. A null value's message gives ("NoneType", M).
std::optional<AttributeErrorTarget> extract_attribute_error_target(std::string_view text);

// The first set value among exec_error, check_error, message and
// traceback_tail, as text; empty when none is set.
std::string _error_text(const Json& result);

// The failure kind and hints of a runner result, or nullopt when it holds no
// classifiable failure (status outside timeout, check_error, exec_error,
// setup_error, fail, result_failed; or nothing to say about it).
std::optional<RepairInfo> classify_runtime_error(const Json& result);

// The repair block of classify_runtime_error's answer; nullopt with it.
std::optional<std::string> runtime_feedback_text(const Json& result);

// The repair block for a kind and its hints; nullopt for no hints. Lines
// joined by "\n", no trailing line break.
std::optional<std::string> _build_repair_prompt(std::string_view kind, const std::vector<std::string>& hints);

}  // namespace serve::runtime_classify
