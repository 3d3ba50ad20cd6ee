/*
 * Findings about a script's API use are rendered as feedback text, which is compared line by line.
 * Some findings come from check_code or _cast_target_errors, others are written by hand as JSON to
 * reach particular cases. feedback_text looks names up in the index to add signatures, types and
 * bridge hints below each finding. The fixed header and closing line surround the entries, and
 * body() checks and removes both so that most tests compare only what lies between.
 */
#include "serve/grounding/ground_feedback.h"

#include "ground_fixture.h"
#include "sample_kb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace serve::ground {
namespace {

using ::testing::ElementsAre;

// The literals join into a single line. A newline inside would break body(), which compares only
// the first line with the header.
const std::string HEADER =
    "The following API symbols are invalid OR used with the wrong call shape (verified against the ZURAZA type "
    "library). ZURAZA has separate API5 and API7 interfaces \u2014 do not mix them. Use these REAL signatures from "
    "the type library:";
// Both sentences form one line too, since body() compares it with the last line alone.
const std::string CLOSING =
    "Rewrite `def run(app)` using ONLY these valid symbols. Output ONLY the ```python code block.";

// Splits at each newline and keeps what follows the last one, so "a\nb" gives two lines and "a\n"
// gives "a" and an empty string. The result has at least one element, even for empty text, so
// front() and back() are valid on it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  out.push_back(text.substr(start));
  return out;
}

// The lines between the header and the closing line.
std::vector<std::string> body(const Index& ix, const std::vector<Finding>& findings) {
  // The text needs at least two lines, or the range returned below would run backwards. The two
  // checks do not stop the test, so the remaining lines are still compared when one of them fails.
  auto all = lines(feedback_text(ix, findings));
  EXPECT_EQ(all.front(), HEADER);
  EXPECT_EQ(all.back(), CLOSING);
  return std::vector<std::string>(all.begin() + 1, all.end() - 1);
}

TEST(FeedbackText, RendersTheThreeFindingsOfAScript) {
  const auto& ix = grounding_testing::sample_index();
  // Each script line after the def causes one finding, but they are rendered as member, call
  // shape, cast, so the last line of the script comes first in the text.
  const auto findings = check_code(ix,
                                   "def run(app):\n"
                                   "    d3 = cast(app.ActiveDocument, 'IZurazaMadeUpDocument')\n"
                                   "    docs = app.Documents()\n"
                                   "    return app.ActiveDocument.TopPartt\n");
  const std::string text = feedback_text(ix, findings);
  EXPECT_FALSE(text.ends_with("\n"));
  // app.ActiveDocument has the type IZurazaDocument, so TopPartt is looked up there and the bridge
  // hints lead on to the 3D document. IPart7.Name has a getter and a setter in this index, and the
  // two signatures share one line, joined by " | ".
  EXPECT_THAT(lines(text),
              ElementsAre(HEADER, "  - IZurazaDocument.TopPartt: 'IZurazaDocument' has no member 'TopPartt'",
                          "      bridge hint -> IZurazaDocument3D.TopPart -> IPart7  [property_get]",
                          "      bridge hint -> IPart7.Name -> BSTR  [property_get] | "
                          "IPart7.Name(Value: BSTR) -> void  [property_put]",
                          "      bridge hint -> Python pattern: d3 = cast(app.ActiveDocument, 'IZurazaDocument3D'); "
                          "part = d3.TopPart",
                          "      valid -> IZurazaDocument.Path -> BSTR  [property_get]",
                          "  - IApplication.Documents: member exists but is ['property_get'] with 0 call args; use "
                          "the signature shape exactly",
                          "      correct signature -> IApplication.Documents -> IDocuments  [property_get]",
                          "  - cast.IZurazaMadeUpDocument: cast target interface is not present in the ZURAZA "
                          "type-library graph",
                          CLOSING));
}

// GoogleTest builds a new fixture for each test, so each has its own directory and index.
class FeedbackFixture : public ::testing::Test {
 protected:
  // Must be declared before ix: members are initialised in this order, and building the index
  // writes a file into this directory.
  testing_support::TempDir dir;
  Index ix = grounding_testing::ground_index(dir);
};

TEST_F(FeedbackFixture, EmptyFindingsGiveHeaderAndClosingOnly) {
  // One newline joins the two lines, with no blank line left for the missing entries.
  EXPECT_EQ(feedback_text(ix, {}), HEADER + "\n" + CLOSING);
}

TEST_F(FeedbackFixture, FixedDocument3DCastRecord) {
  // IDocument3D is a type in this graph, so the cast is reported for being the wrong target, not
  // for being unknown.
  const auto findings = _cast_target_errors(ix, "cast(app.ActiveDocument, 'IDocument3D')");
  // The record's signature comes first, then the bridge hint, then its nearest name, which is
  // shown as a type because "cast" is no owner with members.
  EXPECT_THAT(body(ix, findings),
              ElementsAre("  - cast.IDocument3D: wrong COM cast target for active ZURAZA 3D document; use "
                          "IZurazaDocument3D",
                          "      correct signature -> cast(app.ActiveDocument, 'IZurazaDocument3D') -> "
                          "IZurazaDocument3D",
                          "      bridge hint -> use cast(app.ActiveDocument, 'IZurazaDocument3D') for the active 3D "
                          "document bridge",
                          "      valid type -> IZurazaDocument3D [dispatch]"));
}

TEST_F(FeedbackFixture, NearestMembersWithFollowUpsTypesAndPlainNames) {
  // None of these records has a signature, so no "correct signature" line is expected.
  const std::vector<Finding> findings = {
      // Valid members; ILines has seven follow-up signatures, six are shown.
      {{"symbol", "IApplication.Line"}, {"reason", "r1"}, {"nearest_valid", {"Lines", "Documents"}}},
      // A missing owner: its nearest names are types (one without a type kind).
      {{"symbol", "IZurazaDocumen.Name"}, {"reason", "r2"}, {"nearest_valid", {"IZurazaDocument", "ILines"}}},
      // Some names resolve, so no "nearest:" line; none resolve, so one.
      {{"symbol", "IPart7.Nme"}, {"reason", "r3"}, {"nearest_valid", {"Ghost1", "Name"}}},
      {{"symbol", "IPart7.Zzz"}, {"reason", "r4"}, {"nearest_valid", {"Ghost1", "Ghost2"}}},
      // No owner: names are looked up as types only; no reason reads "invalid".
      {{"symbol", "ksFoo"}, {"nearest_valid", {"ksObj3dTypeEnum", "Name"}}},
      {{"symbol", "IApplication.ActiveDocument3D"}, {"reason", "r5"}, {"nearest_valid", Finding::array()}},
  };
  // The signatures of ILines do not come in file order: Count and Item lead, and ModelObjects,
  // first in the file, is the seventh and is cut. The two Item signatures, getter and method,
  // count separately. Ghost1 is silently dropped for IPart7.Nme because Name resolves, and Name is
  // dropped for ksFoo because it is not a type. IApplication.ActiveDocument3D gets its bridge hint
  // from the symbol itself, its list of nearest names being empty.
  EXPECT_THAT(body(ix, findings),
              ElementsAre("  - IApplication.Line: r1", "      valid -> IApplication.Lines -> ILines  [property_get]",
                          "          then -> ILines.Count -> long  [property_get]",
                          "          then -> ILines.Item(i: long) -> VARIANT  [property_get]",
                          "          then -> ILines.Item(name: BSTR) -> VARIANT  [method]",
                          "          then -> ILines.GetCount() -> long  [method]",
                          "          then -> ILines.GetByIndex(i: long) -> VARIANT  [method]",
                          "          then -> ILines.First() -> VARIANT  [method]",
                          "      valid -> IApplication.Documents -> IDocuments  [property_get]",
                          "          then -> IDocuments.Count -> long  [property_get]",
                          "          then -> IDocuments.Item(index: VARIANT) -> IZurazaDocument  [property_get]",
                          "  - IZurazaDocumen.Name: r2", "      valid type -> IZurazaDocument [dispatch]",
                          "      valid type -> ILines [?]", "  - IPart7.Nme: r3",
                          "      valid -> IPart7.Name -> BSTR  [property_get]", "  - IPart7.Zzz: r4",
                          "      nearest: Ghost1, Ghost2", "  - ksFoo: invalid",
                          "      valid type -> ksObj3dTypeEnum [enum]", "  - IApplication.ActiveDocument3D: r5",
                          "      bridge hint -> use app.ActiveDocument -> IZurazaDocument, then cast(doc, "
                          "'IZurazaDocument3D')"));
}

TEST_F(FeedbackFixture, CallShapeRecordOnTheGenericDocumentGetsOnlyBridgeHints) {
  // IPart7.Name verifies in the fixture; IZurazaDocument3D.TopPart too.
  const std::vector<Finding> findings = {{{"symbol", "IZurazaDocument.Name"},
                                          {"valid", false},
                                          {"matched_as", "call_shape"},
                                          {"reason", "member exists but is ['property_get'] with 0 call args"},
                                          {"nearest_valid", Finding::array()},
                                          {"signature", "IZurazaDocument.Name -> BSTR  [property_get]"}}};
  // The signature is printed before the hints. This graph has only a getter for IPart7.Name, so
  // its hint has no second signature after " | ".
  EXPECT_THAT(body(ix, findings),
              ElementsAre("  - IZurazaDocument.Name: member exists but is ['property_get'] with 0 call args",
                          "      correct signature -> IZurazaDocument.Name -> BSTR  [property_get]",
                          "      bridge hint -> IZurazaDocument3D.TopPart -> IPart7  [property_get]",
                          "      bridge hint -> IPart7.Name -> BSTR  [property_get]",
                          "      bridge hint -> Python pattern: d3 = cast(app.ActiveDocument, 'IZurazaDocument3D'); "
                          "part = d3.TopPart"));
  // A symbol already on IZurazaDocument3D needs no bridge, as that is the interface the hints lead
  // to.
  EXPECT_THAT(_bridge_hints(ix, "IZurazaDocument3D.TopPart"), ::testing::IsEmpty());
}

TEST_F(FeedbackFixture, FindingWithoutSymbolIsAnInputError) {
  // The symbol is the required field; a missing reason is accepted and reads "invalid", as tested
  // above.
  EXPECT_THROW(feedback_text(ix, {{{"reason", "r"}}}), std::invalid_argument);
}

}  // namespace
}  // namespace serve::ground
