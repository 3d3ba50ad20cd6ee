/*
 * Turns grounding findings into one prompt text. feedback_text owns a single list of lines that
 * opens with the header and ends with the closing order; render_finding appends one block per
 * finding, looking its suggested names up in the index again through render_nearest and taking
 * extra lines from _bridge_hints and _common_helpers. No state survives a call.
 */
#include "serve/grounding/ground_feedback.h"

#include "brevane/text/join.h"
#include "serve/index/signature.h"
#include "serve/index/verify.h"

#include <optional>

namespace serve::ground {

namespace {

constexpr std::string_view HEADER =
    "The following API symbols are invalid OR used with the wrong call shape (verified against the ZURAZA type "
    "library). ZURAZA has separate API5 and API7 interfaces \u2014 do not mix them. Use these REAL signatures from "
    "the type library:";
constexpr std::string_view CLOSING =
    "Rewrite `def run(app)` using ONLY these valid symbols. Output ONLY the ```python code block.";

// The indentation carries the nesting: a finding starts at 2 spaces, its details at 6, and a
// follow-up at 10, so that it reads as part of the valid line above it.
constexpr std::string_view FINDING_PREFIX = "  - ";
constexpr std::string_view SIGNATURE_PREFIX = "      correct signature -> ";
constexpr std::string_view BRIDGE_PREFIX = "      bridge hint -> ";
constexpr std::string_view VALID_PREFIX = "      valid -> ";
constexpr std::string_view THEN_PREFIX = "          then -> ";
constexpr std::string_view VALID_TYPE_PREFIX = "      valid type -> ";
constexpr std::string_view NEAREST_PREFIX = "      nearest: ";

// The trailing dot keeps `IZurazaDocument3D.TopPart` from matching, since that symbol is already
// on the 3D interface.
constexpr std::string_view GENERIC_DOCUMENT_PREFIX = "IZurazaDocument.";
constexpr std::array<std::string_view, 2> DOCUMENT_BRIDGE_PROBES = {"IZurazaDocument3D.TopPart", "IPart7.Name"};

std::string line(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += text;
  return out;
}

std::optional<std::string> return_interface(const verify::Node& node) {
  std::string type = kb::text_field(kb::field(node, "return_type"), "api_type");
  if (type.empty()) return std::nullopt;
  return type;
}

std::vector<std::string> nearest_names(const Finding& finding) {
  std::vector<std::string> names;
  const auto& nearest = kb::field(finding, "nearest_valid");
  if (!nearest.is_array()) return names;
  for (const auto& name : nearest) names.push_back(kb::plain_text(name));
  return names;
}


// The valid/then lines of the owner's members named `name`, or the valid-type
// line of the type named `name`; false when neither exists.
bool render_nearest(const Index& ix, const std::optional<std::string>& owner, const std::string& name,
                    std::vector<std::string>& lines) {
  // An owner does not rule out a type lookup. For `cast.IDocument3D` the owner is `cast`, and when
  // the index has no such member the name falls through to the types below, which is how a wrong
  // cast target gets its valid-type lines.
  if (owner) {
    const auto& nodes = ix.member_nodes(*owner, name);
    for (const auto& node : nodes) {
      lines.push_back(line(VALID_PREFIX, verify::_member_signature(node)));
      if (const auto returned = return_interface(node))
        for (const auto& helper : _common_helpers(ix, *returned)) lines.push_back(line(THEN_PREFIX, helper));
    }
    if (!nodes.empty()) return true;
  }
  const auto* type = ix.type_node(name);
  if (type == nullptr) return false;
  const auto& kind = kb::field(*type, "typekind");
  lines.push_back(line(VALID_TYPE_PREFIX, kb::text_field(*type, "name") + " [" +
                                              (kind.is_null() ? std::string("?") : kb::plain_text(kind)) + "]"));
  return true;
}

// The symbol is checked before the first push_back, so a finding that throws has added no line of
// its own.
void render_finding(const Index& ix, const Finding& finding, std::vector<std::string>& lines) {
  const auto& symbol_value = kb::field(finding, "symbol");
  if (!symbol_value.is_string()) throw std::invalid_argument("grounding finding without a symbol");
  const std::string symbol = symbol_value.get<std::string>();
  const auto& reason = kb::field(finding, "reason");
  // Only a missing key reads `invalid`; a reason that is present but null still goes through
  // plain_text.
  const bool has_reason = finding.is_object() && finding.contains("reason");
  lines.push_back(line(FINDING_PREFIX, symbol + ": " + (has_reason ? kb::plain_text(reason) : "invalid")));

  const auto& signature = kb::field(finding, "signature");
  if (signature.is_string() && !signature.get_ref<const std::string&>().empty())
    lines.push_back(line(SIGNATURE_PREFIX, signature.get<std::string>()));
  for (const auto& hint : _bridge_hints(ix, symbol)) lines.push_back(line(BRIDGE_PREFIX, hint));

  std::optional<std::string> owner;
  // Splits at the last dot, so `A.B.C` has the owner `A.B`. Without a dot the owner stays empty
  // and the nearest names are tried as types only.
  if (const auto dot = symbol.rfind('.'); dot != std::string::npos) owner = symbol.substr(0, dot);
  const auto names = nearest_names(finding);
  int shown = 0;
  for (const auto& name : names)
    if (render_nearest(ix, owner, name, lines)) ++shown;
  // The plain list is a last resort: if one of three names resolves, its lines are shown and the
  // other two are dropped without mention.
  if (shown == 0 && !names.empty()) lines.push_back(line(NEAREST_PREFIX, brevane::text::join(names, ", ")));
}

}  // namespace

// Takes every node of each name in turn and cuts only at the end, so early names can crowd out
// later ones: three `Count` nodes and four `Item` nodes make seven signatures, and the cut to six
// leaves no room for `GetCount`.
std::vector<std::string> _common_helpers(const Index& ix, std::string_view iface) {
  std::vector<std::string> signatures;
  for (auto name : COMMON_HELPER_NAMES)
    for (const auto& node : ix.member_nodes(iface, name)) signatures.push_back(verify::_member_signature(node));
  if (signatures.size() > COMMON_HELPER_LIMIT) signatures.resize(COMMON_HELPER_LIMIT);
  return signatures;
}

std::vector<std::string> _bridge_hints(const Index& ix, std::string_view symbol) {
  std::vector<std::string> hints;
  if (symbol == "IApplication.ActiveDocument3D")
    hints.emplace_back("use app.ActiveDocument -> IZurazaDocument, then cast(doc, 'IZurazaDocument3D')");
  if (symbol == "cast.IDocument3D")
    hints.emplace_back("use cast(app.ActiveDocument, 'IZurazaDocument3D') for the active 3D document bridge");
  if (symbol.starts_with(GENERIC_DOCUMENT_PREFIX)) {
    for (auto probe : DOCUMENT_BRIDGE_PROBES) {
      // The probes are verified instead of being fixed text, so a hint shows the signature this
      // index holds and disappears when the member is not valid in it. The Python pattern after
      // the loop is added either way.
      const auto record = verify::verify_one(ix, {.symbol = std::string(probe)});
      if (record.valid) hints.push_back(record.signature.empty() ? std::string(probe) : record.signature);
    }
    hints.emplace_back("Python pattern: d3 = cast(app.ActiveDocument, 'IZurazaDocument3D'); part = d3.TopPart");
  }
  return hints;
}

// An empty list still yields the header and the closing order, so a caller that wants no
// instruction in that case has to test the list first.
std::string feedback_text(const Index& ix, const std::vector<Finding>& invalid) {
  std::vector<std::string> lines{std::string(HEADER)};
  for (const auto& finding : invalid) render_finding(ix, finding, lines);
  lines.emplace_back(CLOSING);
  return brevane::text::join(lines, "\n");
}

}  // namespace serve::ground
