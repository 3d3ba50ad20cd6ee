/*
 * Checks how a runner result becomes a failure kind, a list of hints, a tail of the raw error and
 * a repair prompt. The status decides whether anything is classified at all. Tests on the error
 * text then add hints, a later match can replace the kind set by an earlier one, and a fallback
 * steps in when none applies. Two lookup tables finally map the kind to a class and title, and the
 * class to a confidence. Hints and prompt are compared word for word, so a change of wording must
 * be made here as well.
 */
#include "serve/grounding/runtime_classify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace serve::runtime_classify {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Several cases below expect these sentences, in this order, so they are written once.
const std::string TIMEOUT_1 =
    "Execution exceeded the runner timeout. Avoid long loops, blocking dialogs, or unbounded rebuilds.";
const std::string TIMEOUT_2 = "Return early and keep the operation minimal; ensure no modal UI is triggered.";
const std::string NONE_1 =
    "A value was None at runtime. Check that a document exists and do not assume collections/items are non-empty.";
const std::string NONE_2 = "For active document tasks, use doc = app.ActiveDocument and guard/return if doc is None.";
const std::string COM_1 =
    "The symbol may be structurally valid but invalid for the current document/state or wrong argument values.";
const std::string COM_2 = "Prefer simple property_get/property_put paths verified by the type library; add state guards.";
const std::string FALLBACK = "Rewrite conservatively using verified symbols and simple state guards.";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The condition assigns end before the body reads it. For "a\nb" the loop stores "a" and moves
  // start to 2, and the line after it stores "b". That last piece is kept even when empty, so a
  // trailing newline would show up as an extra element.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

struct KindCase {
  std::string name;
  Json result;
  std::string kind;
  std::vector<std::string> hints;
};

// Hints pile up while the kind is overwritten. A timeout whose message mentions 'NoneType' first
// collects the two timeout hints, then the two about None, and ends as missing_runtime_state.
// Reordering the tests in the classifier therefore changes both the kind and the order of the
// hints.
TEST(ClassifyRuntimeError, EachFailureKindGetsItsKindAndHints) {
  // Special attribute errors displace the general one: 'NoneType', or TopPart on IZurazaDocument,
  // gets its own hints and none of the typed-wrapper hints. For COM errors, the hresult field
  // beats a number in the text, so -2147024809 is shown and not -2147467259. Hex text is shown as
  // received, and without any number the HRESULT hint is left out while the kind stays com_error.
  const KindCase cases[] = {
      {"attribute error on a typed wrapper",
       {{"status", "exec_error"}, {"exec_error", "AttributeError: 'IPart7' object has no attribute 'Foo'"}},
       "attribute_error_typed_wrapper",
       {"'IPart7' object has no attribute 'Foo' at runtime.",
        "The member may exist in the KB but be absent in the installed ZURAZA build (KB/build drift), or the wrong "
        "interface/cast was used.",
        "Call `brevane introspect --interface IPart7` (or the SDK introspect) to list the REAL members of IPart7 in "
        "this build."}},
      {"property called as method",
       {{"status", "exec_error"}, {"exec_error", "TypeError: 'IDocuments' object is not callable"}},
       "property_called_as_method",
       {"A COM property was probably called like a method. For property_get with zero required params use "
        "obj.Property, not obj.Property().",
        "Examples: app.Documents, docs.Count, app.ActiveDocument. Only call parameterized property_get like "
        "app.ApplicationName(True)."}},
      {"generic document used as a 3D document",
       {{"status", "exec_error"}, {"exec_error", "AttributeError: 'IZurazaDocument' object has no attribute 'TopPart'"}},
       "generic_document_needs_cast",
       {"app.ActiveDocument returns generic IZurazaDocument. Cast it before 3D-specific members.",
        "Use: d3 = cast(app.ActiveDocument, 'IZurazaDocument3D'); part = d3.TopPart"}},
      {"invented ActiveDocument3D",
       {{"status", "exec_error"}, {"message", "ActiveDocument3D.Unknown"}},
       "nonexistent_active_document3d",
       {"IApplication.ActiveDocument3D is not a real ZURAZA API member.",
        "Use app.ActiveDocument, then cast(doc, 'IZurazaDocument3D') if a 3D document is required."}},
      {"null value",
       {{"status", "exec_error"}, {"exec_error", "AttributeError: 'NoneType' object has no attribute 'TopPart'"}},
       "missing_runtime_state",
       {NONE_1, NONE_2}},
      {"null value named only by the check",
       {{"status", "check_error"}, {"exec_error", "boom"}, {"check_error", "NoneType returned"}},
       "missing_runtime_state",
       {NONE_1, NONE_2}},
      {"wrong argument count (COM)",
       {{"status", "exec_error"},
        {"exec_error", "pywintypes.com_error: (-2147352562, 'Invalid number of parameters.', None, None)"}},
       "com_error",
       {"COM HRESULT observed: -2147352562", COM_1, COM_2}},
      {"type mismatch (COM)",
       {{"status", "exec_error"}, {"exec_error", "pywintypes.com_error: (-2147352571, 'Type mismatch.', None, 1)"}},
       "com_error",
       {"COM HRESULT observed: -2147352571", COM_1, COM_2}},
      {"HRESULT from the runner as hex text",
       {{"status", "exec_error"}, {"message", "Exception occurred."}, {"hresult", "0x80020009"}},
       "com_error",
       {"COM HRESULT observed: 0x80020009", COM_1, COM_2}},
      {"HRESULT from the runner as a number wins over the text",
       {{"status", "exec_error"}, {"message", "com_error -2147467259"}, {"hresult", -2147024809}},
       "com_error",
       {"COM HRESULT observed: -2147024809", COM_1, COM_2}},
      {"com_error without a number",
       {{"status", "exec_error"}, {"exec_error", "pywintypes.com_error: server busy"}},
       "com_error",
       {COM_1, COM_2}},
      {"time-out", {{"status", "timeout"}}, "timeout", {TIMEOUT_1, TIMEOUT_2}},
      {"setup error",
       {{"status", "setup_error"}, {"message", "no document"}},
       "not_3d_document",
       {"Required setup state could not be established (e.g. no active 3D document).",
        "Confirm setup steps like ensure_3d_doc before running 3D-specific code."}},
      {"value error on a 3D cast",
       {{"status", "exec_error"}, {"exec_error", "ValueError: not a 3D document"}},
       "not_3d_document",
       {"The active document was not recognized as a 3D document. Use cast(app.ActiveDocument, "
        "'IZurazaDocument3D') only when a 3D document is active."}},
      {"task check failed with a zero result",
       {{"status", "fail"}, {"value", 0}},
       "semantic_check_failed",
       {"The code executed, but the task check failed. Return/effect likely does not match the requested task.",
        "Observed return value: 0"}},
      {"result failed without a value",
       {{"status", "result_failed"}, {"value", nullptr}},
       "semantic_check_failed",
       {"The code executed, but the task check failed. Return/effect likely does not match the requested task."}},
      {"later test wins, hints accumulate",
       {{"status", "timeout"}, {"message", "'NoneType' object is gone"}},
       "missing_runtime_state",
       {TIMEOUT_1, TIMEOUT_2, NONE_1, NONE_2}},
      {"check_error never becomes a typed-wrapper error",
       {{"status", "check_error"}, {"check_error", "'IPart7' object has no attribute 'Foo'"}},
       "check_error",
       {"Runtime error last line: 'IPart7' object has no attribute 'Foo'", FALLBACK}},
      {"fallback takes the last non-blank line untrimmed",
       {{"status", "exec_error"}, {"traceback_tail", "Traceback:\r\n  line 3\u2028  KeyError: 'x'  \n \n\f"}},
       "exec_error",
       {"Runtime error last line:   KeyError: 'x'  ", FALLBACK}},
      {"fallback on white space only",
       {{"status", "exec_error"}, {"exec_error", " \n\t"}},
       "exec_error",
       {FALLBACK}},
  };
  // The check's own text matters too: with exec_error set to "boom", 'NoneType' in check_error is
  // still found. An attribute error in check_error, however, is not taken for a typed-wrapper
  // error and ends in the fallback.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = classify_runtime_error(c.result);
    // Stops here on an empty optional, because the next lines dereference it.
    ASSERT_TRUE(info.has_value());
    // In the fallback cases the kind is simply the status, such as exec_error or check_error.
    EXPECT_EQ(info->kind, c.kind);
    // Order and count are compared too. A return value of 0 is reported, while null counts as no
    // value. The fallback quotes the last line that is not blank with its spaces intact, and
    // U+2028 also ends a line, so "  KeyError: 'x'  " is quoted without the text before it. If the
    // error is only white space, no line is quoted.
    EXPECT_THAT(info->hints, ElementsAreArray(c.hints));
  }
}

TEST(ClassifyRuntimeError, NothingClassifiableGivesNothing) {
  // A passing status wins over any error text, and the status must match exactly, including case.
  // An exec_error or check_error also needs something to work on: an empty string and an hresult
  // of 0 count as not set. A timeout differs, as it is classified from the status alone.
  const Json results[] = {
      {{"status", "pass"}, {"exec_error", "'IPart7' object has no attribute 'Foo'"}},
      {{"exec_error", "boom"}},
      {{"status", "Exec_Error"}, {"exec_error", "boom"}},
      {{"status", nullptr}},
      {{"status", "exec_error"}},
      {{"status", "check_error"}, {"exec_error", ""}, {"hresult", 0}},
  };
  for (const auto& result : results) {
    EXPECT_FALSE(classify_runtime_error(result).has_value()) << result.dump();
    EXPECT_FALSE(runtime_feedback_text(result).has_value()) << result.dump();
  }
  // A result that is not an object is a caller error, kept apart from a result with nothing to
  // classify.
  EXPECT_THROW(classify_runtime_error(Json::array({"exec_error"})), std::invalid_argument);
}

TEST(ClassifyRuntimeError, ErrorTextTakesTheFirstSetKey) {
  // The keys are tried as exec_error, check_error, message, traceback_tail. The empty string and
  // the 0 count as unset, so message is the first with a value.
  EXPECT_EQ(_error_text({{"exec_error", ""}, {"check_error", 0}, {"message", "m"}, {"traceback_tail", "t"}}), "m");
  EXPECT_EQ(_error_text({{"traceback_tail", 42}}), "42");
  EXPECT_EQ(_error_text(Json::object()), "");
}

TEST(ClassifyRuntimeError, RawErrorTailKeepsTheLast1200Characters) {
  std::string long_text;
  // Mixing two-byte and one-byte letters makes the character count (5000) differ from the byte
  // count (7500), so a limit applied to bytes would fail the size check below.
  for (int i = 0; i < 5000; ++i) long_text += (i % 2 == 0) ? "я" : "x";
  auto info = classify_runtime_error({{"status", "exec_error"}, {"exec_error", long_text}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->raw_error_tail.size(), 600u * 2 + 600u);  // 600 Cyrillic (2 bytes) + 600 ASCII
  EXPECT_TRUE(long_text.ends_with(info->raw_error_tail));
  EXPECT_EQ(classify_runtime_error({{"status", "exec_error"}, {"exec_error", "short"}})->raw_error_tail, "short");
  EXPECT_EQ(classify_runtime_error({{"status", "timeout"}})->raw_error_tail, "");
}

TEST(ExtractAttributeErrorTarget, FindsTheFirstAsciiMessage) {
  // Two messages fit here, and the leftmost one is returned.
  EXPECT_EQ(extract_attribute_error_target("x 'IPart7' object has no attribute 'Foo' 'A' object has no attribute 'B'"),
            (AttributeErrorTarget{"IPart7", "Foo"}));
  // The extractor reports NoneType like any other type name; setting it apart is left to the
  // classifier.
  EXPECT_EQ(extract_attribute_error_target("'NoneType' object has no attribute 'TopPart'"),
            (AttributeErrorTarget{"NoneType", "TopPart"}));
  EXPECT_FALSE(extract_attribute_error_target(""));
  // Names must be ASCII and stand in quotes, otherwise there is no target.
  EXPECT_FALSE(extract_attribute_error_target("'Деталь' object has no attribute 'Foo'"));
  EXPECT_FALSE(extract_attribute_error_target("IPart7 object has no attribute Foo"));
}

TEST(RepairBlock, HasTheFixedLayout) {
  auto text = runtime_feedback_text({{"status", "timeout"}});
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->ends_with("\n"));
  // The layout is three opening lines, one indented line per hint and six closing lines. The
  // splitter would return an extra empty element if the text ended with a newline.
  EXPECT_THAT(split_lines(*text),
              ElementsAre("Your previous `def run(app)` failed when executed against a LIVE ZURAZA instance.",
                          "Failure kind: timeout", "Use this runtime feedback to repair the code:",
                          "  - " + TIMEOUT_1, "  - " + TIMEOUT_2,
                          "Keep the function signature exactly `def run(app):`.",
                          "Use only the existing `app` object and the available helper `cast(obj, "
                          "'IInterfaceName')`.",
                          "Do NOT import pywin32/win32com/com_util and do NOT call Dispatch.",
                          "Use normal multi-line Python with indentation. Do NOT compress `if` statements onto one "
                          "line after `def run(app):`.",
                          "For ZURAZA 3D active documents, prefer `cast(app.ActiveDocument, 'IZurazaDocument3D')`, "
                          "not `IDocument3D`.",
                          "Output ONLY the repaired ```python code block."));
  // Without hints there is nothing to tell the model, so no prompt is built.
  EXPECT_FALSE(_build_repair_prompt("timeout", {}).has_value());
  EXPECT_EQ(split_lines(*_build_repair_prompt("x", {"a", "a"})).size(), 3u + 2u + 6u);  // repeats kept
}

TEST(ClassTables, KindsMapToClassesAndConfidences) {
  EXPECT_EQ(class_of_kind("member_not_in_build").failure_class, CLASS_KB_BUILD_DRIFT);
  EXPECT_EQ(class_of_kind("exec_error").title, "Runtime failure");
  // The generic kind has a title but no class of its own, which is why an unknown class can still
  // come with hints and a prompt.
  EXPECT_EQ(class_of_kind("exec_error").failure_class, CLASS_UNKNOWN);
  EXPECT_DOUBLE_EQ(confidence_of_class(CLASS_TIMEOUT), 0.95);
  // A class that is not in the table gets a low default and does not throw.
  EXPECT_DOUBLE_EQ(confidence_of_class("no such class"), 0.3);
}

}  // namespace
}  // namespace serve::runtime_classify
