/*
 * Python scripts, given as text, are checked against an API graph. extract_symbols infers the
 * types of expressions, starting from the application object, and names each member access as
 * owner and member. _call_shape_errors compares calls with the member's signatures, and
 * _cast_target_errors looks at the interface names in casts. check_code returns the findings of
 * all three in that order. Most tests call one step on the small fixture graph, and the last runs
 * the whole check on the sample index.
 */
#include "serve/grounding/ground.h"

#include "ground_fixture.h"
#include "sample_kb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace serve::ground {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class GroundTest : public ::testing::Test {
 protected:
  // Has to stay ahead of ix, whose initialiser writes the graph file into it.
  testing_support::TempDir dir;
  Index ix = grounding_testing::ground_index(dir);

  std::vector<std::string> symbols(const std::string& code) const { return extract_symbols(ix, code).symbols; }
  // Reduces the records to their symbols without merging equal ones, so a call reported twice is
  // seen twice.
  std::vector<std::string> shape_symbols(const std::string& code) const {
    std::vector<std::string> out;
    for (const auto& r : _call_shape_errors(ix, code)) out.push_back(r["symbol"]);
    return out;
  }
  std::vector<std::string> cast_symbols(const std::string& code) const {
    std::vector<std::string> out;
    for (const auto& r : _cast_target_errors(ix, code)) out.push_back(r["symbol"]);
    return out;
  }
};

TEST_F(GroundTest, ScriptThatDoesNotParseYieldsNothing) {
  // The bracket is never closed, so the script does not parse. With it closed, app.Nope would be
  // an unknown member.
  const std::string broken = "def run(app):\n    return app.Nope(\n";
  EXPECT_THAT(check_code(ix, broken), IsEmpty());
  EXPECT_THAT(symbols(broken), IsEmpty());
  EXPECT_THAT(extract_symbols(ix, broken).enum_candidates, IsEmpty());
  EXPECT_THAT(_call_shape_errors(ix, broken), IsEmpty());
  EXPECT_THAT(_cast_target_errors(ix, broken), IsEmpty());
  // Only syntax errors are answered with no findings.
  EXPECT_THROW(check_code(ix, std::string("app.Nope\0", 9)), std::runtime_error);
}

// In the first script, IPart7.Nope is listed although IPart7 has no such member, since
// verification comes later. Its type is then unknown, so Deeper is not listed, and neither is
// Thing on the unbound name other. IZurazaDocument3D.TopPart is used twice but listed once.
TEST_F(GroundTest, SymbolsFollowTypesThroughChainsCastsAndAssignments) {
  // Assignment values are typed in the second walk, so their members come
  // first; the rest follows the breadth-first walk, the outer chain first.
  EXPECT_THAT(symbols("def run(app):\n"
                      "    print(app.Documents.Count)\n"
                      "    doc = app.ActiveDocument\n"
                      "    d3 = cast(doc, 'IZurazaDocument3D')\n"
                      "    d3.TopPart.Name\n"
                      "    d3.TopPart.Nope.Deeper\n"
                      "    other.Thing\n"),
              ElementsAre("IApplication.ActiveDocument", "IZurazaDocument3D.TopPart", "IPart7.Name", "IPart7.Nope",
                          "IApplication.Documents", "IDocuments.Count"));
  // A method call takes the method's return type; a called variable keeps its binding.
  EXPECT_THAT(symbols("def run(app):\n    a = app\n    a().Documents.Item(1).Name\n"),
              ElementsAre("IApplication.Documents", "IDocuments.Item", "IZurazaDocument.Name"));
  // A return type the index does not know still types its value.
  EXPECT_THAT(symbols("def run(app):\n    app.Ghost.Boo\n"), ElementsAre("IApplication.Ghost", "IGhostType.Boo"));
  // Casts without a literal second argument type nothing.
  EXPECT_THAT(symbols("def run(app):\n    t = 'IPart7'\n    cast(app, t).Name\n    cast(app).Name\n"
                      "    app.CastTo(app, 'IPart7').Name\n"),
              ElementsAre("IPart7.Name", "IApplication.CastTo"));
}

// The parameter's position decides its type, not its name. In the last script x.Count is listed
// under both types that x is given, IDocuments and IZurazaDocument.
TEST_F(GroundTest, RunParameterAndBindingRules) {
  // doc is typed as IApplication for being the first parameter of run, and app has that type even
  // where it is no parameter.
  EXPECT_THAT(symbols("def run(doc):\n    doc.Documents\n    app.Quit\n"),
              ElementsAre("IApplication.Documents", "IApplication.Quit"));
  // Only a plain def counts, so the parameter of an async run stays untyped.
  EXPECT_THAT(symbols("async def run(doc):\n    doc.Documents\n"), IsEmpty());
  // A method named run follows the same rule, which makes self the application here.
  EXPECT_THAT(symbols("class A:\n    def run(self):\n        self.Quit\n"), ElementsAre("IApplication.Quit"));
  // A keyword-only parameter is not taken as the first one.
  EXPECT_THAT(symbols("def run(*, doc):\n    doc.Documents\n"), IsEmpty());
  // Unpacking into a tuple binds nothing, so a.X is not listed, while a chained assignment does
  // bind d.
  EXPECT_THAT(symbols("def run(app):\n    a, b = app, app\n    a.X\n    c = d = app.Documents\n    d.Count\n"),
              ElementsAre("IApplication.Documents", "IDocuments.Count"));
  // The earlier type is recorded while the second walk passes between the two assignments.
  EXPECT_THAT(symbols("def run(app):\n    x = app.Documents\n    y = x.Count\n    x = app.ActiveDocument\n"
                      "    x.Name\n"),
              ElementsAre("IApplication.Documents", "IDocuments.Count", "IApplication.ActiveDocument",
                          "IZurazaDocument.Count", "IZurazaDocument.Name"));
}

TEST_F(GroundTest, EnumCandidates) {
  // Names and attributes both count, whether or not the graph knows them: ksFooBar is listed
  // though it is not in the graph. ksA has nothing after its capital, kso3d has a small letter
  // there and ksБук a Cyrillic one, and these three are left out. Later letters may be Cyrillic,
  // as in ksPДеталь, or an underscore, as in ksB_.
  EXPECT_THAT(extract_symbols(ix, "def run(app):\n    ksObj3dTypeEnum = 1\n    x = y.ksFooBar + ksA + kso3d + "
                                  "ksБук + ksPДеталь + k.ksB_\n")
                  .enum_candidates,
              UnorderedElementsAre("ksObj3dTypeEnum", "ksFooBar", "ksPДеталь", "ksB_"));
}

TEST_F(GroundTest, CallShapes) {
  // ApplicationName is reported twice, for the empty call and for full=True, which both have 0
  // positional arguments where 1 is required. app.Documents() is reported, but app.documents(1) is
  // accepted.
  EXPECT_THAT(shape_symbols("def run(app):\n"
                            "    app.Documents()\n"          // getter called
                            "    app.Documents\n"            // getter read
                            "    app.documents(1)\n"         // getter with an argument, other letter case
                            "    app.ApplicationName(True)\n"
                            "    app.ApplicationName()\n"    // parametrized getter without its argument
                            "    app.ApplicationName(full=True)\n"  // keywords do not count
                            "    app.Quit(1, 2, 3)\n"        // methods take any count
                            "    app.StatusText('x')\n"      // setter only
                            "    app.Documents.Item(*xs)\n"  // a starred argument counts as one
                            "    app.Quit\n"                 // not called: not examined
                            "    app.Unknown()\n"            // unknown members are left to verification
                            "    nobody.Documents()\n"),
              ElementsAre("IApplication.Documents", "IApplication.ApplicationName", "IApplication.ApplicationName",
                          "IApplication.StatusText"));
  const auto records = _call_shape_errors(ix, "def run(app):\n    app.StatusText('x')\n");
  ASSERT_EQ(records.size(), 1u);
  // Comparing the dumped text also fixes the order of the keys. The member exists, so there are no
  // nearest names and the signature shows the right use.
  EXPECT_EQ(records[0].dump(),
            R"({"symbol":"IApplication.StatusText","valid":false,"matched_as":"call_shape",)"
            R"("reason":"member exists but is ['property_put'] with 1 call args; use the signature shape exactly",)"
            R"("nearest_valid":[],"signature":"IApplication.StatusText(Value: BSTR) -> void  [property_put]"})");
}

TEST_F(GroundTest, CastTargets) {
  // The lower-case 'idocument3d' is not reported: the wrong-target rule wants the exact spelling,
  // while the lookup in the graph ignores case and finds the type. CastTo is checked like cast,
  // hence IMissing twice. Calls without a literal interface name are skipped.
  EXPECT_THAT(cast_symbols("def run(app):\n"
                           "    cast(app.ActiveDocument, 'IDocument3D')\n"
                           "    cast(app.ActiveDocument, 'idocument3d')\n"
                           "    cast(app, 'IMissing')\n"
                           "    app.CastTo(app, 'IMissing')\n"
                           "    cast(app, 'izurazadocument3d')\n"
                           "    cast(app, name)\n"
                           "    cast(app)\n"),
              ElementsAre("cast.IDocument3D", "cast.IMissing", "cast.IMissing"));
  // d has no known type, yet the cast is reported, because only the target name is examined. The
  // suggested signature uses app.ActiveDocument whatever the first argument was.
  const auto fixed = _cast_target_errors(ix, "cast(d, 'IDocument3D')");
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0].dump(),
            R"({"symbol":"cast.IDocument3D","valid":false,"matched_as":"cast_target",)"
            R"("reason":"wrong COM cast target for active ZURAZA 3D document; use IZurazaDocument3D",)"
            R"("nearest_valid":["IZurazaDocument3D"],)"
            R"("signature":"cast(app.ActiveDocument, 'IZurazaDocument3D') -> IZurazaDocument3D"})");
  // With no replacement to offer, the record has no signature key at all.
  EXPECT_EQ(_cast_target_errors(ix, "cast(d, 'IMissing')")[0].dump(),
            R"({"symbol":"cast.IMissing","valid":false,"matched_as":"cast_target",)"
            R"("reason":"cast target interface is not present in the ZURAZA type-library graph","nearest_valid":[]})");
}

TEST_F(GroundTest, RepeatedUnknownMemberIsOneFinding) {
  const auto findings = check_code(ix, "def run(app):\n    app.Nope\n    app.Nope\n    app.nope\n");
  ASSERT_EQ(findings.size(), 2u);  // symbols keep their spelling: Nope and nope
  EXPECT_EQ(findings[0]["symbol"], "IApplication.Nope");
  EXPECT_EQ(findings[1]["symbol"], "IApplication.nope");
}

TEST_F(GroundTest, TooDeepAnExpressionIsAnError) {
  std::string chain = "app";
  // The script is valid Python, so it is not answered with an empty result like a syntax error.
  // What counts is the nesting: IDocuments has no Documents member, yet the chain still runs into
  // the limit.
  for (int i = 0; i < MAX_INFER_DEPTH + 10; ++i) chain += ".Documents";
  EXPECT_THROW(extract_symbols(ix, "x = " + chain + "\n"), InferenceDepthError);
}

TEST(CheckCode, InventedMemberPropertyCallAndMissingCastTargetInOrder) {
  const auto& ix = grounding_testing::sample_index();
  const std::string script =
      "def run(app):\n"
      "    d3 = cast(app.ActiveDocument, 'IZurazaMadeUpDocument')\n"
      "    docs = app.Documents()\n"
      "    return app.ActiveDocument.TopPartt\n";
  // IApplication.Documents is a valid member, so calling it gives only a call-shape finding and no
  // member finding.
  const auto findings = check_code(ix, script);
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].dump(),
            R"({"symbol":"IZurazaDocument.TopPartt","valid":false,"matched_as":"member",)"
            R"("reason":"'IZurazaDocument' has no member 'TopPartt'","nearest_valid":["Path"]})");
  EXPECT_EQ(findings[1]["symbol"], "IApplication.Documents");
  EXPECT_EQ(findings[1]["matched_as"], "call_shape");
  EXPECT_EQ(findings[1]["reason"],
            "member exists but is ['property_get'] with 0 call args; use the signature shape exactly");
  EXPECT_EQ(findings[1]["signature"], "IApplication.Documents -> IDocuments  [property_get]");
  EXPECT_EQ(findings[2]["symbol"], "cast.IZurazaMadeUpDocument");
  EXPECT_EQ(findings[2]["matched_as"], "cast_target");
}

}  // namespace
}  // namespace serve::ground
