/*
 * Renders diagnostics as text for the agent: one item per diagnostic, followed where possible by
 * existing names close to the wrong one. Both blocks pick a symbol from the diagnostic's "idents"
 * and share item_line and did_you_mean; only the error block first searches the type named in a
 * dotted identifier. The names come from the index, and a diagnostic without identifiers gets no
 * suggestion.
 */
#include "serve/compiler/feedback.h"

#include "brevane/text/join.h"

namespace serve::compiler_check {

// Advice here replaces the diagnostic's own message in the output; a code without a row shows its
// message. The array size must equal the number of rows: a spare row would have an empty code,
// which advice_for would match for a diagnostic that has none.
const std::array<std::pair<std::string_view, std::string_view>, 10> _CS_ADVICE = {{
    {"CS1061", "member does not exist on that interface (wrong member or wrong API5/API7 interface)"},
    {"CS0246", "type/interface name does not exist (wrong cast target or invented type)"},
    {"CS1955", "a property was called like a method; drop the parentheses"},
    {"CS1501", "wrong number of arguments for this member"},
    {"CS0117", "the type has no such definition"},
    {"CS0200", "property is read-only and cannot be assigned"},
    {"CS1503", "argument type does not match the expected parameter type"},
    {"CAST_TYPELIB_BOUNDARY",
     "cast crosses a typelib boundary (API7 \u2194 API5/2D5/3D5/Constants); win32com CastTo may not bridge that "
     "reliably"},
    {"QI_UNVERIFIED", "cast target is not backed by a known coclass co-implementation; runtime may raise E_NOINTERFACE"},
    {"APP_CONST_UNKNOWN", "literal application-domain constant is not in the curated ZURAZA app KB"},
}};

namespace {

std::string text_of(const Diagnostic& d, const char* key, std::string fallback = {}) {
  if (!d.is_object()) return fallback;
  auto found = d.find(key);
  if (found == d.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

// Entries that are no strings are skipped and the order is kept, since symbol_of prefers the first
// fitting one.
std::vector<std::string> idents_of(const Diagnostic& d) {
  std::vector<std::string> idents;
  if (!d.is_object()) return idents;
  auto found = d.find("idents");
  if (found == d.end() || !found->is_array()) return idents;
  for (const auto& ident : *found) {
    if (ident.is_string()) idents.push_back(ident.get<std::string>());
  }
  return idents;
}

// The symbol of a diagnostic: its first identifier without a dot, else its
// first identifier, else empty.
std::string symbol_of(const std::vector<std::string>& idents) {
  // From "IPart.Foo" and "Foo" this picks "Foo"; from "IPart.Foo" alone the loop finds nothing and
  // the dotted name itself becomes the symbol.
  for (const std::string& ident : idents) {
    if (!ident.empty() && ident.find('.') == std::string::npos) return ident;
  }
  return idents.empty() ? std::string() : idents.front();
}

// A missing code is shown as "?", but the advice is looked up with the empty string, so the item
// falls back to the message.
std::string item_line(const Diagnostic& d, const std::string& ident) {
  const std::string code = text_of(d, "code", "?");
  const auto advice = advice_for(text_of(d, "code"));
  std::string line = "  - " + code + ": " + (advice ? std::string(*advice) : text_of(d, "message"));
  if (!ident.empty()) line += "  (symbol: " + ident + ")";
  return line;
}

// Members of IApplication close to `ident`, else type names close to it.
std::vector<std::string> did_you_mean(const Index& ix, const std::string& ident) {
  auto names = ix.nearest_members("IApplication", ident);
  return names.empty() ? ix.nearest_types(ident) : names;
}

}  // namespace

// The returned view points into the constant table and so stays valid for the whole run.
std::optional<std::string_view> advice_for(std::string_view code) {
  for (const auto& [row, advice] : _CS_ADVICE) {
    if (row == code) return advice;
  }
  return std::nullopt;
}

std::string _compiler_feedback_block(const Index& ix, const std::vector<Diagnostic>& cs_diags,
                                     std::string_view compiled_against) {
  const std::string references =
      compiled_against.empty() ? std::string("the ZURAZA reference assemblies") : std::string(compiled_against);
  std::vector<std::string> lines = {
      "Your code fails STRUCTURAL type-checking against the real ZURAZA type library (compiled with the C# "
      "compiler against " + references + ").",
      "Fix these before it can run. ZURAZA separates API5 and API7 \u2014 do not mix them."};
  for (const Diagnostic& d : cs_diags) {
    const auto idents = idents_of(d);
    const std::string ident = symbol_of(idents);
    lines.push_back(item_line(d, ident));
    // The item itself is already written; only the suggestions need a symbol.
    if (ident.empty()) continue;
    bool nearest_written = false;
    // Looks for the owner, the part just before the last dot: "A.IPart.Foo" gives the head
    // "A.IPart" and the owner "IPart". Names without a dot have no owner and are skipped. The
    // first owner for which the index knows close members ends the search, so an item gets at most
    // one such line.
    for (const std::string& dotted : idents) {
      const auto last_dot = dotted.rfind('.');
      if (last_dot == std::string::npos) continue;
      const std::string head = dotted.substr(0, last_dot);
      const auto owner_dot = head.rfind('.');
      const std::string owner = owner_dot == std::string::npos ? head : head.substr(owner_dot + 1);
      const auto names = ix.nearest_members(owner, ident);
      if (!names.empty()) {
        lines.push_back("      nearest valid on " + owner + ": " + brevane::text::join(names, ", "));
        nearest_written = true;
        break;
      }
    }
    // Reached when no identifier had a dot or no owner gave names; the search then widens to
    // IApplication and the type names.
    if (!nearest_written) {
      const auto names = did_you_mean(ix, ident);
      if (!names.empty()) lines.push_back("      did you mean: " + brevane::text::join(names, ", "));
    }
  }
  // Comes after all items, so the request for the rewritten script closes the block.
  lines.emplace_back("Rewrite `def run(app)` (Python, pywin32) using only members that exist. Output ONLY the "
                     "```python code block.");
  return brevane::text::join(lines, "\n");
}

std::string _compiler_warning_block(const Index& ix, const std::vector<Diagnostic>& warning_diags) {
  std::vector<std::string> lines = {
      "Static verifier warnings from checks the compiler cannot prove:",
      "These are not hard structural errors; verify live behavior with the runner when the code otherwise "
      "type-checks."};
  for (const Diagnostic& d : warning_diags) {
    // Warnings use only the wide search, even when an identifier names its owner, and the block
    // ends without asking for a rewrite because they do not stop the script.
    const std::string ident = symbol_of(idents_of(d));
    lines.push_back(item_line(d, ident));
    if (ident.empty()) continue;
    const auto names = did_you_mean(ix, ident);
    if (!names.empty()) lines.push_back("      did you mean: " + brevane::text::join(names, ", "));
  }
  return brevane::text::join(lines, "\n");
}

}  // namespace serve::compiler_check
