/*
 * Turns one runner result into a failure kind, a list of hints and, on request, a prompt for the
 * agent. classify_runtime_error picks a single error text, gates on the status, then runs its
 * checks from top to bottom: a later match replaces the kind, while hints from earlier matches
 * stay. The order of the checks is therefore their priority, and moving one changes the answer.
 * The text checks are case-sensitive substring searches. Looking up the class and its confidence
 * is a separate step that takes the resulting kind.
 */
#include "serve/grounding/runtime_classify.h"

#include "brevane/text/lines.h"
#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"

#include <algorithm>
#include <stdexcept>

namespace serve::runtime_classify {

namespace {

using brevane::text::Pattern;

// Python's attribute-error message; only ASCII identifiers on either side.
const Pattern& attr_err_re() {
  // Group 1 is the interface and group 2 the member; extract_attribute_error_target depends on
  // that numbering. The static is built once, and concurrent first callers wait for it.
  static const Pattern re("'([A-Za-z_][A-Za-z0-9_]*)' object has no attribute '([A-Za-z_][A-Za-z0-9_]*)'");
  return re;
}

// An HRESULT inside an error text: "-214" and decimal digits, or a hex number.
const Pattern& hresult_re() {
  // COM failure codes written as signed decimals look like -2147352567, which is 0x80020009 in
  // hex. At least one digit must follow either prefix.
  static const Pattern re("(-214\\p{Nd}+|0x[0-9A-Fa-f]+)");
  return re;
}

// A status missing here yields no answer even when the result carries error text. check_error and
// exec_error have no branch of their own: they stay the kind unless a text check renames it.
constexpr std::array<std::string_view, 6> CLASSIFIED_STATUSES = {
    "timeout", "check_error", "exec_error", "setup_error", "fail", "result_failed"};

constexpr std::array<std::string_view, 6> REPAIR_RULES = {
    "Keep the function signature exactly `def run(app):`.",
    "Use only the existing `app` object and the available helper `cast(obj, 'IInterfaceName')`.",
    "Do NOT import pywin32/win32com/com_util and do NOT call Dispatch.",
    "Use normal multi-line Python with indentation. Do NOT compress `if` statements onto one line after "
    "`def run(app):`.",
    "For ZURAZA 3D active documents, prefer `cast(app.ActiveDocument, 'IZurazaDocument3D')`, not `IDocument3D`.",
    "Output ONLY the repaired ```python code block.",
};

const Json& key(const Json& result, std::string_view name) { return kb::field(result, name); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An empty line counts as blank, since the loop finds nothing to reject.
bool is_blank(std::u32string_view line) {
  for (char32_t cp : line)
    if (!brevane::text::is_space(cp)) return false;
  return true;
}

// The last line of `text` that is not empty or white space only, as written.
std::optional<std::string> last_non_blank_line(std::string_view text) {
  // Working on code points lets the white-space test see whole characters instead of UTF-8 bytes.
  // For "a\n  \n" the reverse search passes the blank line and gives "a".
  const std::u32string cps = brevane::text::to_code_points(text);
  const auto lines = brevane::text::splitlines(cps);
  const auto last = std::find_if(lines.rbegin(), lines.rend(), [](std::u32string_view line) { return !is_blank(line); });
  if (last == lines.rend()) return std::nullopt;
  return brevane::text::from_code_points(*last);
}

// Counts code points, so the cut cannot fall inside a multi-byte character: 1500 characters with a
// count of 1200 are sliced from position 300. The early return also keeps the unsigned subtraction
// from wrapping.
std::string tail_chars(const std::string& text, std::size_t count) {
  const std::size_t length = brevane::text::code_point_length(text);
  if (length <= count) return text;
  return brevane::text::slice(text, length - count);
}

void add(std::vector<std::string>& hints, std::initializer_list<std::string_view> lines) {
  for (auto line : lines) hints.emplace_back(line);
}

}  // namespace

// The fallback works by position, so the runtime_failure row must stay last in the table. The kind
// exec_error, for example, is not listed and gets the class unknown.
const KindClass& class_of_kind(std::string_view kind) {
  for (const auto& row : _KIND_TO_CLASS)
    if (row.kind == kind) return row;
  return _KIND_TO_CLASS.back();
}

double confidence_of_class(std::string_view failure_class) {
  for (const auto& row : _CLASS_CONFIDENCE)
    if (row.failure_class == failure_class) return row.confidence;
  return DEFAULT_CLASS_CONFIDENCE;
}

Json RepairInfo::to_json() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["hints"] = hints;
  out["raw_error_tail"] = raw_error_tail;
  return out;
}

std::optional<AttributeErrorTarget> extract_attribute_error_target(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto match = attr_err_re().search(text);
  if (!match) return std::nullopt;
  return AttributeErrorTarget{std::string(match->group(1)), std::string(match->group(2))};
}

// Texts are never joined: with both exec_error and check_error set, the second is left out. The
// type check comes first, so classify_runtime_error throws for a non-object before it looks at the
// status.
std::string _error_text(const Json& result) {
  if (!result.is_object()) throw std::invalid_argument("runner result must be a JSON object");
  for (auto name : {"exec_error", "check_error", "message", "traceback_tail"}) {
    const Json& value = key(result, name);
    if (kb::truthy(value)) return kb::plain_text(value);
  }
  return {};
}

std::optional<RepairInfo> classify_runtime_error(const Json& result) {
  const std::string err = _error_text(result);
  const Json& status_value = key(result, "status");
  if (!status_value.is_string()) return std::nullopt;
  const std::string status = status_value.get<std::string>();
  if (std::find(CLASSIFIED_STATUSES.begin(), CLASSIFIED_STATUSES.end(), status) == CLASSIFIED_STATUSES.end())
    return std::nullopt;

  // Starts as the status itself; the attribute-error check below uses this to see whether an
  // earlier check has already chosen a kind.
  std::string kind = status;
  std::vector<std::string> hints;

  if (status == "timeout") {
    kind = "timeout";
    add(hints, {"Execution exceeded the runner timeout. Avoid long loops, blocking dialogs, or unbounded rebuilds.",
                "Return early and keep the operation minimal; ensure no modal UI is triggered."});
  }
  if (status == "fail" || status == "result_failed") {
    kind = "semantic_check_failed";
    add(hints, {"The code executed, but the task check failed. Return/effect likely does not match the requested "
                "task."});
    // A null value adds no hint, but false or 0 does.
    const Json& value = key(result, "value");
    if (!value.is_null()) hints.push_back("Observed return value: " + kb::plain_text(value));
  }
  if (status == "setup_error") {
    kind = "not_3d_document";
    add(hints, {"Required setup state could not be established (e.g. no active 3D document).",
                "Confirm setup steps like ensure_3d_doc before running 3D-specific code."});
  }
  if (contains(err, "is not callable")) {
    kind = "property_called_as_method";
    add(hints, {"A COM property was probably called like a method. For property_get with zero required params use "
                "obj.Property, not obj.Property().",
                "Examples: app.Documents, docs.Count, app.ActiveDocument. Only call parameterized property_get like "
                "app.ApplicationName(True)."});
  }
  // A message that the 'IZurazaDocument' object has no attribute 'TopPart' is settled here: once
  // the kind is renamed, the general attribute-error check further down no longer applies.
  if (contains(err, "IZurazaDocument") && (contains(err, "TopPart") || contains(err, "Part") ||
                                           contains(err, "GetPart") || contains(err, "AttributeError"))) {
    kind = "generic_document_needs_cast";
    add(hints, {"app.ActiveDocument returns generic IZurazaDocument. Cast it before 3D-specific members.",
                "Use: d3 = cast(app.ActiveDocument, 'IZurazaDocument3D'); part = d3.TopPart"});
  }
  if (contains(err, "ActiveDocument3D")) {
    kind = "nonexistent_active_document3d";
    add(hints, {"IApplication.ActiveDocument3D is not a real ZURAZA API member.",
                "Use app.ActiveDocument, then cast(doc, 'IZurazaDocument3D') if a 3D document is required."});
  }
  const Json& check_error = key(result, "check_error");
  // check_error is searched on its own because err holds only the first set field; with exec_error
  // also set, a NoneType message in check_error would otherwise be missed.
  if (contains(err, "NoneType") || (!check_error.is_null() && contains(kb::plain_text(check_error), "NoneType"))) {
    kind = "missing_runtime_state";
    add(hints, {"A value was None at runtime. Check that a document exists and do not assume collections/items are "
                "non-empty.",
                "For active document tasks, use doc = app.ActiveDocument and guard/return if doc is None."});
  }
  const Json& hresult = key(result, "hresult");
  // A set hresult is enough even when the error text is empty. A timeout that carries one is
  // reported as com_error, with the hints of both.
  if (contains(err, "com_error") || kb::truthy(hresult)) {
    kind = "com_error";
    std::optional<std::string> shown;
    // The runner's own code goes before one found in the text. If there is neither, the HRESULT
    // hint is left out and the two general ones remain.
    if (kb::truthy(hresult)) {
      shown = kb::plain_text(hresult);
    } else if (auto match = hresult_re().search(err)) {
      shown = std::string(match->group(1));
    }
    if (shown) hints.push_back("COM HRESULT observed: " + *shown);
    add(hints, {"The symbol may be structurally valid but invalid for the current document/state or wrong argument "
                "values.",
                "Prefer simple property_get/property_put paths verified by the type library; add state guards."});
  }
  if (contains(err, "ValueError") && contains(err, "3D")) {
    kind = "not_3d_document";
    add(hints, {"The active document was not recognized as a 3D document. Use cast(app.ActiveDocument, "
                "'IZurazaDocument3D') only when a 3D document is active."});
  }
  // Applies only while the kind is still exec_error. The same message under the status check_error
  // keeps that kind and reaches the fallback below.
  if (auto target = extract_attribute_error_target(err);
      target && (kind == "exec_error" || kind == KIND_RUNTIME_FAILURE) && target->interface_name != "NoneType") {
    kind = "attribute_error_typed_wrapper";
    const std::string& iface = target->interface_name;
    hints.push_back("'" + iface + "' object has no attribute '" + target->member + "' at runtime.");
    add(hints, {"The member may exist in the KB but be absent in the installed ZURAZA build (KB/build drift), or the "
                "wrong interface/cast was used."});
    hints.push_back("Call `brevane introspect --interface " + iface + "` (or the SDK introspect) to list the REAL "
                    "members of " + iface + " in this build.");
  }

  // Only exec_error and check_error can get here without hints, since the branches for the other
  // statuses always add some. A text of white space only gets no last-line hint, but still the
  // general one.
  if (hints.empty() && !err.empty()) {
    if (auto line = last_non_blank_line(err)) hints.push_back("Runtime error last line: " + *line);
    add(hints, {"Rewrite conservatively using verified symbols and simple state guards."});
  }
  // Happens when the error text is empty and no hresult is set, as with a bare exec_error status.
  if (hints.empty()) return std::nullopt;
  return RepairInfo{std::move(kind), std::move(hints), tail_chars(err, RAW_ERROR_TAIL_CHARS)};
}

std::optional<std::string> _build_repair_prompt(std::string_view kind, const std::vector<std::string>& hints) {
  if (hints.empty()) return std::nullopt;
  // Line breaks go in front of each hint and rule, so none trails. The kind timeout with its two
  // hints gives 3 + 2 + 6 = 11 lines.
  std::string text = "Your previous `def run(app)` failed when executed against a LIVE ZURAZA instance.\n";
  text += "Failure kind: ";
  text += kind;
  text += "\nUse this runtime feedback to repair the code:";
  for (const auto& hint : hints) text += "\n  - " + hint;
  for (auto rule : REPAIR_RULES) {
    text += '\n';
    text += rule;
  }
  return text;
}

std::optional<std::string> runtime_feedback_text(const Json& result) {
  auto info = classify_runtime_error(result);
  if (!info) return std::nullopt;
  return _build_repair_prompt(info->kind, info->hints);
}

}  // namespace serve::runtime_classify
