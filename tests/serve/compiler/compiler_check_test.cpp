/*
 * Follows a Python script from check_code_compiler to the text that compiler_feedback_text writes
 * about it. The check gathers static findings on builtins, casts and constants, translates the
 * script to C# and, where the toolchain has a compiler and stub assemblies, compiles the result.
 * RealCompileTest does this with a real C# compiler and is skipped without one; the CompilerCheck
 * tests use a toolchain without a compiler or a shell script in its place. A script that cannot be
 * translated yields a warning and no compile, so a missing verdict is not reported as an error.
 * The last two tests cover the result cache: what makes a stored answer valid, and how its size is
 * bounded.
 */
#include "serve/compiler/compiler_check.h"

#include "brevane/process/process_manager.h"
#include "compiler_fixture.h"
#include "serve/compiler/feedback.h"
#include "serve/compiler/verify_result_cache.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

using namespace serve::compiler_check;
using testing_support::TempDir;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Accepts a cast to the same type and rejects the rest, so a cast between two different known
// types gives QI_UNVERIFIED whatever the index says about them.
bool no_bridges(std::string_view src, std::string_view dst) { return src == dst; }

// Keeps order and duplicates, so comparing the list checks the sequence of diagnostics and not
// just which codes occur.
std::vector<std::string> codes(const CodeVerification& result) {
  std::vector<std::string> out;
  for (const auto& d : result.diagnostics) out.push_back(d["code"].get<std::string>());
  return out;
}

// A real compile against stubs of the fixture and of the bundled sample.
class RealCompileTest : public ::testing::Test {
 protected:
  // Without a compiler this returns early and the pointers stay null. SetUp then skips the tests,
  // so their bodies do not dereference them.
  static void SetUpTestSuite() {
    if (compiler_fixture::real_compiler().empty()) return;
    dir_ = new TempDir();
    fixture_ix_ = new serve::verify::Index(compiler_fixture::read_index(*dir_));
    sample_ix_ = new serve::verify::Index(
        serve::verify::Index::read(fs::path(BREVANE_SOURCE_DIR) / "data/graph/static_nodes.jsonl"));
    // A folder of its own, so the stubs of the sample and those of the fixture are built apart and
    // one set cannot replace the other.
    TempDir* sample_dir = new TempDir();
    fixture_stubs_ = new fs::path(compiler_fixture::build_stubs(*dir_, *fixture_ix_));
    sample_stubs_ = new fs::path(compiler_fixture::build_stubs(*sample_dir, *sample_ix_));
    sample_dir_ = sample_dir;
  }
  // Also right after the early return above, since deleting a null pointer does nothing. The
  // folders go last, after the objects built from them.
  static void TearDownTestSuite() {
    delete sample_stubs_;
    delete fixture_stubs_;
    delete sample_ix_;
    delete fixture_ix_;
    delete sample_dir_;  // removes the folders
    delete dir_;
  }
  void SetUp() override {
    if (compiler_fixture::real_compiler().empty()) GTEST_SKIP() << "no C# compiler on PATH";
  }
  // The list of constant rows is empty, so no APP_CONST_UNKNOWN can appear in these tests. The
  // toolchain is passed by pointer and lives until the call returns. No cache is set, so a stored
  // result cannot stand in for a compile.
  CodeVerification check(const serve::verify::Index& ix, const fs::path& stubs, const std::string& code) {
    const auto tc = compiler_fixture::stub_toolchain(stubs);
    return check_code_compiler(ix, code, {&tc, default_cast_qi_verified,
                                          [] { return std::vector<serve::app_const::ConstantArgValidator>{}; }});
  }
  static inline TempDir* dir_ = nullptr;
  static inline TempDir* sample_dir_ = nullptr;
  static inline serve::verify::Index* fixture_ix_ = nullptr;
  static inline serve::verify::Index* sample_ix_ = nullptr;
  static inline fs::path* fixture_stubs_ = nullptr;
  static inline fs::path* sample_stubs_ = nullptr;
};

// Combines constructs the translation has to carry over: a docstring, tests against None, a truth
// test of an object, a cast and a property with a parameter. The message holds a line break,
// U+2028, a backslash and double quotes, which need escaping again in C#, where U+2028 counts as a
// line end and may not stand raw in an ordinary string.
const std::string VALID_SCRIPT =
    "def run(app):\n"
    "    \"\"\"Open a part and rename it.\"\"\"\n"
    "    docs = app.Documents\n"
    "    doc = docs.Add(4, True)\n"
    "    if doc is None:\n"
    "        return None\n"
    "    doc3d = cast(doc, 'IZurazaDocument3D')\n"
    "    part = doc3d.TopPart\n"
    "    if part:\n"
    "        part.Update()\n"
    "    app.MessageBoxEx('line one\\nline two \\u2028 \\\\ \"end\"', 'caption', 0)\n"
    "    if doc.DocumentType == 4:\n"
    "        app.Visible = True\n"
    "    return app.ApplicationName(True)\n";

}  // namespace

TEST_F(RealCompileTest, AValidScriptPassesAgainstBothStubAssemblies) {
  for (auto [ix, stubs] : {std::pair{fixture_ix_, fixture_stubs_}, std::pair{sample_ix_, sample_stubs_}}) {
    const auto result = check(*ix, *stubs, VALID_SCRIPT);
    EXPECT_TRUE(result.transpiled);
    EXPECT_TRUE(result.diagnostics.empty()) << result.to_json().dump(2) << *result.csharp;
    // A clean result gives no text at all, not an empty one, so callers can test the optional.
    EXPECT_FALSE(compiler_feedback_text(*ix, result));
  }
}

// ApplicationName takes a parameter, as the call in VALID_SCRIPT shows. Read without one, it stops
// the translation with a warning, so the script is not blamed for an error that would come from
// the C# form.
TEST_F(RealCompileTest, APropertyWithParametersReadWithoutArgumentsIsNoCompileError) {
  for (auto [ix, stubs] : {std::pair{fixture_ix_, fixture_stubs_}, std::pair{sample_ix_, sample_stubs_}}) {
    const auto result = check(*ix, *stubs, "def run(app):\n    name = app.ApplicationName\n    return name\n");
    EXPECT_FALSE(result.transpiled);
    EXPECT_EQ(codes(result), std::vector<std::string>{"TRANSPILE_SKIPPED"}) << result.to_json().dump(2);
  }
}

TEST_F(RealCompileTest, InventedMemberWrongCountAndForbiddenBuiltinFail) {
  auto invented = check(*sample_ix_, *sample_stubs_, "def run(app):\n    return app.ActiveDocumnt\n");
  ASSERT_EQ(codes(invented), std::vector<std::string>{"CS1061"});
  // The names stand in the order in which the compiler's message quotes them, repeats included:
  // type, member, then member and type again. The feedback below picks the member as its symbol,
  // not the first entry.
  EXPECT_EQ(invented.diagnostics[0]["idents"], Json({"ZurazaAPI7.IApplication", "ActiveDocumnt", "ActiveDocumnt", "ZurazaAPI7.IApplication"}));
  const auto text = *compiler_feedback_text(*sample_ix_, invented);
  EXPECT_NE(text.find("  - CS1061: member does not exist on that interface (wrong member or wrong API5/API7 "
                      "interface)  (symbol: ActiveDocumnt)\n      did you mean: ActiveDocument"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("Your code fails STRUCTURAL type-checking"));

  // Close takes one argument, so the member exists and the count is wrong: CS1501, where an
  // unknown member gives CS1061.
  auto wrong_count = check(*fixture_ix_, *fixture_stubs_, "def run(app):\n    app.ActiveDocument.Close(1, 2)\n");
  ASSERT_EQ(codes(wrong_count), std::vector<std::string>{"CS1501"});
  EXPECT_NE(compiler_feedback_text(*fixture_ix_, wrong_count)->find("CS1501: wrong number of arguments for this member"),
            std::string::npos);

  // Documents is a property, so calling it gives CS1955, the error for using a member that is no
  // method like one.
  auto property_call = check(*fixture_ix_, *fixture_stubs_, "def run(app):\n    app.Documents()\n");
  EXPECT_EQ(codes(property_call), std::vector<std::string>{"CS1955"});

  auto builtin = check(*fixture_ix_, *fixture_stubs_, "def run(app):\n    print(app.Visible)\n");
  EXPECT_TRUE(builtin.transpiled);
  // The forbidden builtin is reported by the static check. The translation leaves the call out,
  // warns about the gap and still counts as done, so the rest of the script can be compiled.
  ASSERT_EQ(codes(builtin), (std::vector<std::string>{"SANDBOX_BUILTIN", "TRANSPILE_SKIPPED"}));
  EXPECT_EQ(builtin.diagnostics[0]["line"], 2);
  EXPECT_TRUE(compiler_feedback_text(*fixture_ix_, builtin)->starts_with("Your code uses Python builtins"));
}

TEST_F(RealCompileTest, NumbersWhereTheSlotWantsAnotherKindPassOrFailOpen) {
  // Python lets bool and int stand in for each other, and 1.0 equals 1, so these scripts must not
  // fail on C#'s stricter types. The bodies cover an int for a bool, a bool for an int, a whole
  // float for an int, the same through variables, and a comparison of a bool with 1.
  for (const std::string body : {
           "    app.Visible = 1\n",
           "    docs = app.Documents\n    docs.Add(4, 1)\n",
           "    docs = app.Documents\n    docs.Add(True, True)\n",
           "    d = app.ActiveDocument\n    d.Close(1.0)\n",
           "    v = app.Visible\n    n = 0\n    d = app.ActiveDocument\n    d.Close(v)\n    app.Visible = n\n"
           "    if app.Visible == 1:\n        d.Close(True)\n",
       }) {
    const auto result = check(*fixture_ix_, *fixture_stubs_, "def run(app):\n" + body);
    EXPECT_TRUE(result.transpiled) << body;
    EXPECT_TRUE(result.diagnostics.empty()) << result.to_json().dump(2) << result.csharp.value_or("");
  }
  // 1.5 has no faithful integer form: no C#, only the warning that says so.
  const auto rounded = check(*fixture_ix_, *fixture_stubs_, "def run(app):\n    d = app.ActiveDocument\n    d.Close(1.5)\n");
  EXPECT_FALSE(rounded.transpiled);
  ASSERT_EQ(codes(rounded), std::vector<std::string>{"TRANSPILE_SKIPPED"});
  EXPECT_EQ(rounded.diagnostics[0]["line"], 3);
  // A lone warning must not bring in the structural block, which tells the reader that the code is
  // wrong.
  EXPECT_EQ(compiler_feedback_text(*fixture_ix_, rounded)->find("STRUCTURAL"), std::string::npos);
}

// One marker file runs through this test: the fake compiler creates it when started, and it is not
// removed. The cases that must not start a compiler therefore come first, and the one that does
// start it comes after them.
TEST(CompilerCheck, FailsOpenWithoutCompilerOnTimeOutAndForUntranslatableScripts) {
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  const auto no_rows = [] { return std::vector<serve::app_const::ConstantArgValidator>{}; };
  // Nope does not exist, so a result without diagnostics shows that no compiler judged the script.
  const std::string invalid = "def run(app):\n    return app.Nope\n";

  const auto none = compiler_fixture::toolchain({});
  // Without a compiler the translation still runs and is marked as done, but the unknown member
  // goes unreported.
  auto without = check_code_compiler(ix, invalid, {&none, no_bridges, no_rows});
  EXPECT_TRUE(without.transpiled);
  EXPECT_TRUE(without.diagnostics.empty());

  // A compiler present but the graph backend: no compiler process starts.
  const auto marker = dir.path() / "started";
  // Creates the marker, prints nothing and exits with 1, which serves both to detect a start and,
  // further down, as a compiler that fails without giving a reason.
  const auto csc = compiler_fixture::fake_compiler(dir, "touch " + marker.string() + "\nexit 1");
  const auto graph = compiler_fixture::toolchain({{"ZURAZA_CSC", csc.string()}, {"ZURAZA_VERIFY_BACKEND", "graph"}});
  EXPECT_TRUE(check_code_compiler(ix, invalid, {&graph, no_bridges, no_rows}).diagnostics.empty());
  EXPECT_FALSE(fs::exists(marker));

  // Untranslatable: static findings only, no compile.
  dir.write("stubs/ZurazaApiStubs.dll", "");
  // Compiler and stubs are both set here, so in the next two cases it is the script alone that
  // keeps the compiler from starting. The fake compiler does not read the stub file, so its
  // content does not matter.
  const auto stubs = compiler_fixture::toolchain(
      {{"ZURAZA_CSC", csc.string()}, {"ZURAZA_STUBS_DIR", (dir.path() / "stubs").string()}});
  auto untranslated = check_code_compiler(ix, "def run(app):\n    assert dir(app)\n",
                                          {&stubs, no_bridges, no_rows});
  EXPECT_FALSE(untranslated.transpiled);
  // The JSON form keeps the csharp key and sets it to null when there is no translation.
  EXPECT_EQ(untranslated.to_json()["csharp"], nullptr);
  EXPECT_EQ(codes(untranslated), (std::vector<std::string>{"SANDBOX_BUILTIN", "TRANSPILE_SKIPPED"}));
  EXPECT_FALSE(fs::exists(marker));

  // A script that does not parse: its one error, no compile.
  auto broken = check_code_compiler(ix, "def run(app)\n", {&stubs, no_bridges, no_rows});
  EXPECT_EQ(codes(broken), std::vector<std::string>{"SYNTAX_ERROR"});
  EXPECT_FALSE(broken.transpiled);
  EXPECT_FALSE(fs::exists(marker));

  // A compiler that fails without an error line is not taken as "valid".
  EXPECT_THROW(check_code_compiler(ix, invalid, {&stubs, no_bridges, no_rows}), CompilerRunError);
  // The marker appears now, under the same toolchain as before, which shows that its earlier
  // absence meant no start and not a broken script.
  EXPECT_TRUE(fs::exists(marker));
  const auto slow = compiler_fixture::fake_compiler(dir, "sleep 3", "slow");
  const auto slow_tc = compiler_fixture::toolchain(
      {{"ZURAZA_CSC", slow.string()}, {"ZURAZA_STUBS_DIR", (dir.path() / "stubs").string()}});
  // The sleep of 3 seconds is ten times the limit. At this level the time-out reaches the caller
  // as an exception and is not turned into an empty list of diagnostics.
  EXPECT_THROW(slow_tc.compile_csharp(*transpile_to_csharp(ix, invalid), std::chrono::milliseconds(300)),
               brevane::process_manager::TimeoutExpired);
}

TEST(CompilerCheck, OrdersDiagnosticsAndFeedbackBlocks) {
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  // A rule for the first argument of Close on a receiver whose name contains "doc": 0 and 1 are
  // known values. The call doc.Close(7) below matches the method and the receiver, and 7 is not in
  // the list.
  serve::app_const::ConstantArgValidator row;
  row.constant = "ZurazaCloseMode";
  row.method = "Close";
  row.arg_index = 0;
  row.receiver_contains = {"doc"};
  row.allowed = {0, 1};
  row.names = {{0, "Save"}, {1, "Discard"}};
  const auto none = compiler_fixture::toolchain({});
  const std::string code =
      "def run(app):\n"
      "    doc = cast(app, 'IZurazaDocument3D')\n"
      "    part = cast(doc, 'ksPart')\n"
      "    doc.Close(7)\n"
      "    print(part)\n";
  auto result = check_code_compiler(ix, code, {&none, no_bridges, [&] { return std::vector{row}; }});
  EXPECT_EQ(codes(result), (std::vector<std::string>{"SANDBOX_BUILTIN", "QI_UNVERIFIED", "CAST_TYPELIB_BOUNDARY",
                                                     "QI_UNVERIFIED", "APP_CONST_UNKNOWN", "TRANSPILE_SKIPPED"}));
  // Compared as text, so the order of keys is part of the expectation. Columns count from 0: in "
  // part = cast(" the name `part` starts at 4 and `cast` at 11.
  EXPECT_EQ(result.diagnostics[2].dump(),
            R"({"code":"CAST_TYPELIB_BOUNDARY","severity":"warning","message":"cast from IZurazaDocument3D )"
            R"((ZurazaAPI7) to ksPart (Zuraza6API5) crosses a typelib boundary; win32com CastTo may not bridge )"
            R"(API7/API5 libraries reliably.","idents":["IZurazaDocument3D","ksPart"],"line":3,"col":11})");
  // The idents hold the constant's name and then the allowed values as number=name, so the reader
  // of the warning can choose a valid one.
  EXPECT_EQ(result.diagnostics[4].dump(),
            R"({"code":"APP_CONST_UNKNOWN","severity":"warning","message":"doc.Close(7) is not a known )"
            R"(ZurazaCloseMode value. Use brvn.app_const('ZurazaCloseMode') for valid values.","line":4,)"
            R"("idents":["ZurazaCloseMode","0=Save","1=Discard"]})");
  const auto text = *compiler_feedback_text(ix, result);
  EXPECT_TRUE(text.starts_with("Your code uses Python builtins"));
  EXPECT_NE(text.find("\n\nStatic verifier warnings from checks the compiler cannot prove:\n"), std::string::npos);
  EXPECT_EQ(text.find("STRUCTURAL"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));

  // Severity routing of records from other producers.
  const std::vector<Diagnostic> mixed = {Json{{"code", "CS0117"}, {"message", "m"}},
                                         Json{{"code", "X"}, {"severity", "info"}},
                                         Json{{"code", "SANDBOX_BUILTIN"}, {"severity", "warning"}, {"name", "dir"}}};
  // A record without a severity counts as an error, so CS0117 lands in the structural block.
  // SANDBOX_BUILTIN goes to the builtin block even when marked as a warning, and the info record
  // is dropped, so no block of static warnings appears.
  const auto routed = *compiler_feedback_text(ix, mixed);
  EXPECT_TRUE(routed.starts_with("Your code uses Python builtins"));
  EXPECT_NE(routed.find("\n\nYour code fails STRUCTURAL"), std::string::npos);
  EXPECT_EQ(routed.find("Static verifier"), std::string::npos);
  EXPECT_FALSE(compiler_feedback_text(ix, std::vector<Diagnostic>{Json{{"code", "X"}, {"severity", "info"}}}));
  // A null list of diagnostics is treated like an empty one and gives no text.
  EXPECT_FALSE(compiler_feedback_text(ix, Json{{"diagnostics", nullptr}}));
}

// For these constructs the whole translation is given up: transpiled is false and the one warning
// names the construct and its line. Compare the next test, where the same code goes with a
// finished translation.
TEST(CompilerCheck, AnUntranslatableScriptSaysWhichConstructAndWhere) {
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  const auto none = compiler_fixture::toolchain({});
  const auto no_rows = [] { return std::vector<serve::app_const::ConstantArgValidator>{}; };
  struct Case {
    std::string body;
    std::string construct;
    int line;
  };
  for (const Case& c : std::vector<Case>{
           {"    assert app.Visible\n", "an assert statement", 2},
           {"    a = b = app\n", "an assignment to a target other than one name or one attribute", 2},
           {"    for d in app.Documents:\n        del d\n", "a del statement", 3},
           {"    if app.Visible:\n        name = app.ActiveDocument.Name\n        if name:\n            pass\n",
            "a truth test of a value whose type is not known", 4},
       }) {
    const auto result = check_code_compiler(ix, "def run(app):\n" + c.body, {&none, no_bridges, no_rows});
    EXPECT_FALSE(result.transpiled) << c.body;
    // The single entry also shows that the static checks add nothing for these bodies.
    ASSERT_EQ(codes(result), std::vector<std::string>{TRANSPILE_SKIPPED}) << c.body;
    const Json& warning = result.diagnostics[0];
    EXPECT_EQ(warning["severity"], "warning");
    EXPECT_EQ(warning["construct"], c.construct);
    EXPECT_EQ(warning["line"], c.line);
    EXPECT_EQ(warning["message"], "the translation to C# does not cover " + c.construct + " (line " +
                                      std::to_string(c.line) +
                                      "), so the C# compiler did not check this script; only the static checks ran");
    EXPECT_NE(compiler_feedback_text(ix, result)->find("  - TRANSPILE_SKIPPED: the translation to C# does not cover"),
              std::string::npos);
  }
}

// A translated script names each part the C# leaves out; the rest was compiled.
TEST(CompilerCheck, APartLeftOutOfTheTranslationIsNamedWithItsLine) {
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  const auto none = compiler_fixture::toolchain({});
  const auto no_rows = [] { return std::vector<serve::app_const::ConstantArgValidator>{}; };
  struct Case {
    std::string body;
    std::string construct;
    int line;
  };
  // The construct carries the type the translation worked out: str from a format string, float
  // from 2.0, bool from Visible. GREETING is assigned nowhere in the script, so its type is given
  // as not known.
  for (const Case& c : std::vector<Case>{
           {"    name = app.ActiveDocument.Name\n    return name.upper()\n", "a method of a str value", 3},
           {"    return '{:.2f}'.format(2.5)\n", "a method of a str value", 2},
           {"    x = 2.0\n    return x.is_integer()\n", "a method of a float value", 3},
           {"    v = app.Visible\n    return v.real\n", "an attribute of a bool value", 3},
           {"    return GREETING.upper()\n", "a method of a value whose type is not known", 2},
           {"    return len(app.ActiveDocument.Name)\n", "a call of len", 2},
           {"    x = {'a': 1}\n", "a dict literal", 2},
           {"    app.Visible = not app.Visible\n", "a unary operator", 2},
       }) {
    const auto result = check_code_compiler(ix, "def run(app):\n" + c.body, {&none, no_bridges, no_rows});
    EXPECT_TRUE(result.transpiled) << c.body;
    ASSERT_EQ(codes(result), std::vector<std::string>{TRANSPILE_SKIPPED}) << c.body;
    const Json& warning = result.diagnostics[0];
    EXPECT_EQ(warning["severity"], "warning");
    EXPECT_EQ(warning["construct"], c.construct);
    EXPECT_EQ(warning["line"], c.line);
    EXPECT_EQ(warning["message"], "the translation to C# leaves out " + c.construct + " (line " + std::to_string(c.line) +
                                      "), which the C# compiler cannot check; it checked the rest of the script");
  }
}

TEST(CompilerCheck, CastWarningsFollowTheTypeEnvironment) {
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  // Runs the cast check alone and writes a warning as "code:from>to", for example
  // "QI_UNVERIFIED:IApplication>A", so the expectations show which source type was inferred.
  auto pairs = [&](const std::string& body) {
    std::vector<std::string> out;
    for (const auto& d : _check_cast_warnings(ix, "def run(app):\n" + body, no_bridges)) {
      out.push_back(d["code"].get<std::string>() + ":" + d["idents"][0].get<std::string>() + ">" +
                    d["idents"][1].get<std::string>());
    }
    return out;
  };
  using V = std::vector<std::string>;
  // The source type is followed through the index: app is an IApplication, and its ActiveDocument
  // is an IZurazaDocument.
  EXPECT_EQ(pairs("    d = app.ActiveDocument\n    p = cast(d, 'IPart7')\n"), V{"QI_UNVERIFIED:IZurazaDocument>IPart7"});
  // No warning without knowing both sides: the first cast has a source of unknown type, the second
  // a target that is not a string literal.
  EXPECT_EQ(pairs("    p = cast(unknown, 'IPart7')\n    q = cast(app, name)\n"), V{});
  EXPECT_EQ(pairs("    d = cast(app, 'IApplication')\n"), V{});
  // Both branches leave d with the same type, so it holds after the if and the last cast can be
  // judged.
  EXPECT_EQ(pairs("    if x:\n        d = cast(app, 'IZurazaDocument')\n    else:\n        d = cast(app, 'IZurazaDocument')\n"
                  "    e = cast(d, 'IPart7')\n"),
            (V{"QI_UNVERIFIED:IApplication>IZurazaDocument", "QI_UNVERIFIED:IApplication>IZurazaDocument",
               "QI_UNVERIFIED:IZurazaDocument>IPart7"}));
  // There is no else and d had no type before, so after the if its type is unknown and the cast to
  // IPart7 gives no warning.
  EXPECT_EQ(pairs("    if x:\n        d = cast(app, 'IZurazaDocument')\n    e = cast(d, 'IPart7')\n"),
            V{"QI_UNVERIFIED:IApplication>IZurazaDocument"});
  // A branch's own assignment ends with the if; nested agreement carries out.
  EXPECT_EQ(pairs("    d = cast(app, 'A')\n    if x:\n        d = cast(app, 'B')\n    e = cast(d, 'C')\n"),
            (V{"QI_UNVERIFIED:IApplication>A", "QI_UNVERIFIED:IApplication>B", "QI_UNVERIFIED:A>C"}));
  EXPECT_EQ(pairs("    if x:\n        if y:\n            d = cast(app, 'A')\n        else:\n            d = cast(app, 'A')\n"
                  "    else:\n        d = cast(app, 'A')\n    e = cast(d, 'B')\n"),
            (V{"QI_UNVERIFIED:IApplication>A", "QI_UNVERIFIED:IApplication>A", "QI_UNVERIFIED:IApplication>A",
               "QI_UNVERIFIED:A>B"}));
  // A branch counts with the last type it assigns: the first ends in B, the second in A. They
  // disagree, so d goes back to the A it had before the if. Looking at the first assignments, both
  // B, would give B>C instead.
  EXPECT_EQ(pairs("    d = cast(app, 'A')\n    if x:\n        d = cast(app, 'B')\n    else:\n        d = cast(app, 'B')\n"
                  "        d = cast(app, 'A')\n    e = cast(d, 'C')\n"),
            (V{"QI_UNVERIFIED:IApplication>A", "QI_UNVERIFIED:IApplication>B", "QI_UNVERIFIED:IApplication>B",
               "QI_UNVERIFIED:IApplication>A", "QI_UNVERIFIED:A>C"}));
  // The assignment inside the loop body does not change the known type: the cast after it is still
  // judged with d as IApplication.
  EXPECT_EQ(pairs("    d = app\n    for i in x:\n        d = app.ActiveDocument\n        e = cast(d, 'IPart7')\n"),
            V{"QI_UNVERIFIED:IApplication>IPart7"});
  // One cast can give two warnings, the library boundary first and the unverified interface
  // second.
  EXPECT_EQ(pairs("    return cast(app, 'ksPart')\n"),
            (V{"CAST_TYPELIB_BOUNDARY:IApplication>ksPart", "QI_UNVERIFIED:IApplication>ksPart"}));
  EXPECT_TRUE(_check_cast_warnings(ix, "x = cast(app, 'IPart7')\n", no_bridges).empty());

  // A type whose library is recorded as empty is on no side of a boundary.
  TempDir other;
  const auto unlabelled = compiler_fixture::read_index(
      other, compiler_fixture::NODES + R"({"kind":"type","name":"INoLib","typekind":"dispatch","source_typelib":""})" "\n");
  EXPECT_EQ(_type_typelib(unlabelled, std::string("INoLib")), std::nullopt);
  // The bridge test says yes to each pair, which rules out QI_UNVERIFIED, so a warning here could
  // come only from the boundary check.
  EXPECT_TRUE(_check_cast_warnings(unlabelled, "def run(app):\n    x = cast(app, 'INoLib')\n",
                                   [](std::string_view, std::string_view) { return true; })
                  .empty());
}

TEST(CompilerCheck, FeedbackItemsNameTheNearestValidMembers) {
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  EXPECT_TRUE(_compiler_feedback_block(ix, {Json{{"code", "CS9999"}}})
                  .starts_with("Your code fails STRUCTURAL type-checking against the real ZURAZA type library "
                               "(compiled with the C# compiler against the ZURAZA reference assemblies).\n"));
  // An unknown code shows the compiler's own message, while known ones such as CS1501 get a fixed
  // explanation. The last argument replaces the general words "the ZURAZA reference assemblies" in
  // the opening sentence.
  EXPECT_EQ(_compiler_feedback_block(ix, {Json{{"code", "CS9999"}, {"message", "odd"}}}, "Interop.ZurazaAPI7.dll"),
            "Your code fails STRUCTURAL type-checking against the real ZURAZA type library (compiled with the C# "
            "compiler against Interop.ZurazaAPI7.dll).\n"
            "Fix these before it can run. ZURAZA separates API5 and API7 \u2014 do not mix them.\n"
            "  - CS9999: odd\n"
            "Rewrite `def run(app)` (Python, pywin32) using only members that exist. Output ONLY the ```python code "
            "block.");
  // The first record gives type and member as separate names, the second as one dotted name, which
  // is split to search the members of IPart7. A record without a code is shown as "?".
  const auto dotted = _compiler_feedback_block(
      ix, {Json{{"code", "CS1061"}, {"idents", {"ZurazaAPI7.IZurazaDocument", "ActiveDocumnt"}}},
           Json{{"idents", {"IPart7.Nam"}}}});
  EXPECT_NE(dotted.find("(symbol: ActiveDocumnt)\n      did you mean: ActiveDocument, "), std::string::npos) << dotted;
  EXPECT_NE(dotted.find("  - ?:   (symbol: IPart7.Nam)\n      nearest valid on IPart7: Name\n"),
            std::string::npos)
      << dotted;
  // The first ident is taken as the symbol. Unlike the structural block, this one ends without
  // asking for a rewrite, since its findings are not proven errors.
  EXPECT_EQ(_compiler_warning_block(ix, {Json{{"code", "QI_UNVERIFIED"}, {"idents", {"IZurazaDocumnt", "IPart7"}}}}),
            "Static verifier warnings from checks the compiler cannot prove:\n"
            "These are not hard structural errors; verify live behavior with the runner when the code otherwise "
            "type-checks.\n"
            "  - QI_UNVERIFIED: cast target is not backed by a known coclass co-implementation; runtime may raise "
            "E_NOINTERFACE  (symbol: IZurazaDocumnt)\n"
            "      did you mean: Documents, ActiveDocument");
}

TEST(CompilerCheck, ScriptsThatCannotRunGetTheirOneErrorAndFeedbackNamingIt) {
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  const auto none = compiler_fixture::toolchain({});
  const auto no_rows = [] { return std::vector<serve::app_const::ConstantArgValidator>{}; };
  // The script is a std::string with an explicit length in one case, because it contains a null
  // byte: "x = 1" and the null make 6 characters, and a plain literal would be cut at the null.
  struct Case {
    std::string code;
    Json diagnostic;
    std::string feedback;
  };
  // Columns count from 0 in the diagnostic and from 1 in the feedback: the "(" in "  return (" has
  // col 9 and is reported as column 10. An error without a position has null for both and gets no
  // place in the text. A run inside a class, without parameters or declared async does not count
  // as the entry point.
  const Case cases[] = {
      {"def run(app):\n  return (",
       {{"code", "SYNTAX_ERROR"}, {"severity", "error"}, {"error_type", "SyntaxError"},
        {"message", "'(' was never closed"}, {"line", 2}, {"col", 9}},
       "SYNTAX_ERROR: SyntaxError: '(' was never closed (line 2, column 10)"},
      {"def run(app):\nprint(1)\n",
       {{"code", "SYNTAX_ERROR"}, {"severity", "error"}, {"error_type", "IndentationError"},
        {"message", "expected an indented block after function definition on line 1"}, {"line", 2}, {"col", 0}},
       "SYNTAX_ERROR: IndentationError: expected an indented block"},
      {std::string("x = 1\0", 6), {{"code", "SYNTAX_ERROR"}, {"severity", "error"}, {"error_type", "ValueError"},
        {"message", "source code string cannot contain null bytes"}, {"line", nullptr}, {"col", nullptr}},
       "SYNTAX_ERROR: ValueError: source code string cannot contain null bytes\n"},
      {"def main(app):\n    return app.Visible\n",
       {{"code", "MISSING_RUN"}, {"severity", "error"},
        {"message", "the script defines no top-level 'def run(app):'; the runner calls run(app) and nothing else"},
        {"line", nullptr}, {"col", nullptr}},
       "MISSING_RUN"},
      {"class C:\n    def run(self, app): pass\n", {{"code", "MISSING_RUN"}}, "MISSING_RUN"},
      {"def run():\n    pass\n", {{"code", "MISSING_RUN"}}, "MISSING_RUN"},
      {"async def run(app):\n    pass\n", {{"code", "MISSING_RUN"}}, "MISSING_RUN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto result = check_code_compiler(ix, c.code, {&none, no_bridges, no_rows});
    ASSERT_EQ(result.diagnostics.size(), 1u);
    // Just the listed keys are compared, so the short cases check the code alone.
    for (const auto& [key, value] : c.diagnostic.items()) EXPECT_EQ(result.diagnostics[0][key], value) << key;
    auto feedback = compiler_feedback_text(ix, result);
    ASSERT_TRUE(feedback);
    EXPECT_NE(feedback->find(c.feedback), std::string::npos) << *feedback;
  }
  // What counts is that run(app) can be called: *args takes the argument, and so does a
  // positional-only app.
  for (const char* runnable : {"def run(app):\n    return app.Visible\n", "def run(*args): pass\n",
                               "def run(app, /): pass\n"}) {
    EXPECT_TRUE(check_code_compiler(ix, runnable, {&none, no_bridges, no_rows}).diagnostics.empty()) << runnable;
  }
}

// The fake compiler logs its runs, so an unchanged count proves that an answer came from the
// cache. The steps build on each other: the expected count carries over from one to the next.
TEST(CompilerCheck, TheResultCacheAnswersOnlyTheSameScriptKnowledgeBaseAndStubAssembly) {
  TempDir dir;
  const auto no_rows = [] { return std::vector<serve::app_const::ConstantArgValidator>{}; };
  const auto compiles = dir.path() / "compiles";
  // Counts its runs and reports one error, so a cached answer is visible.
  const auto csc = compiler_fixture::fake_compiler(
      dir, "echo x >> " + compiles.string() + "\necho 'probe.cs(1,1): error CS0103: `Nope'\"'\"' is missing'");
  dir.write("stubs/ZurazaApiStubs.dll", "one");
  const auto tc = compiler_fixture::toolchain(
      {{"ZURAZA_CSC", csc.string()}, {"ZURAZA_STUBS_DIR", (dir.path() / "stubs").string()}});
  VerifyResultCache cache;
  auto ix = compiler_fixture::read_index(dir);
  // The services are made anew for a call and share just the cache, so a hit cannot depend on the
  // services object. Returning the JSON text lets a cached result be compared in full with the
  // first one.
  auto check = [&](const serve::verify::Index& index, const std::string& code) {
    VerifierServices services{&tc, no_bridges, no_rows};
    services.cache = &cache;
    return check_code_compiler(index, code, services).to_json().dump();
  };
  auto runs = [&] {
    std::ifstream in(compiles);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  const std::string script = "def run(app):\n    return app.Nope\n";
  const std::string first = check(ix, script);
  EXPECT_NE(first.find("CS0103"), std::string::npos) << first;
  EXPECT_EQ(check(ix, script), first);
  EXPECT_EQ(runs(), 1);

  // One added line break is enough for a miss: the exact text counts, not what the script means.
  check(ix, script + "\n");
  EXPECT_EQ(runs(), 2) << "another script";
  dir.write("stubs/ZurazaApiStubs.dll", "another stub assembly");
  EXPECT_EQ(check(ix, script), first);
  EXPECT_EQ(runs(), 3) << "a changed stub assembly";
  // The data are the same, but a new load counts as a different knowledge base, so answers from
  // the earlier one are not reused.
  const auto reloaded = compiler_fixture::read_index(dir);
  EXPECT_EQ(check(reloaded, script), first);
  EXPECT_EQ(runs(), 4) << "a reloaded knowledge base";
  const auto graph = compiler_fixture::toolchain({{"ZURAZA_CSC", csc.string()}, {"ZURAZA_VERIFY_BACKEND", "graph"}});
  VerifierServices graph_services{&graph, no_bridges, no_rows};
  graph_services.cache = &cache;
  // The compiler's CS0103 is stored for this script and index. The graph backend does not compile
  // and must not be given that error.
  EXPECT_EQ(check_code_compiler(reloaded, script, graph_services).to_json()["diagnostics"], Json::array())
      << "another backend";
  EXPECT_EQ(check(reloaded, script), first);
  // Still 4: the run with the graph backend neither replaced nor removed the stored compiler
  // answer.
  EXPECT_EQ(runs(), 4);
}

// The cache has two bounds, entries and bytes. The large results below reach the byte bound long
// before the entry bound, and the small ones the other way round.
TEST(CompilerCheck, TheResultCacheIsBoundedByTheBytesOfItsResultsToo) {
  // The C# of a script near the size limit runs to megabytes.
  auto result = [](std::size_t csharp_bytes) {
    CodeVerification r;
    r.transpiled = true;
    r.csharp = std::string(csharp_bytes, 'c');
    r.diagnostics.push_back(Diagnostic{{"code", "CS0103"}, {"message", std::string(1000, 'm')}});
    return std::make_shared<const CodeVerification>(std::move(r));
  };
  // The C# counts with its own 1000 bytes and the diagnostic with at least four times its message
  // of 1000, so 5000 is the least the estimate may give.
  EXPECT_GE(result_bytes(*result(1000)), 1000u + 4 * 1000u);
  VerifyResultCache cache(VERIFY_CACHE_ENTRIES, 10u << 20);
  // Three results take a little over 9 MiB and a fourth would pass 10 MiB, so storing six leaves
  // the last three, large3 to large5, and drops the older ones.
  for (int i = 0; i < 6; ++i) cache.store("large" + std::to_string(i), result(3u << 20));
  EXPECT_EQ(cache.size(), 3u) << "three results of 3 MiB in a 10 MiB budget";
  EXPECT_LE(cache.bytes(), 10u << 20);
  EXPECT_TRUE(cache.find("large5"));
  EXPECT_FALSE(cache.find("large2"));
  // At 11 MiB it exceeds the whole budget. It is not stored, and the three results already there
  // stay, so one huge script cannot empty the cache.
  cache.store("too large", result(11u << 20));
  EXPECT_FALSE(cache.find("too large"));
  EXPECT_EQ(cache.size(), 3u);
  // With 100 bytes of C# these weigh little beside the 10 MiB budget, so it is the number of
  // entries that stops the growth, and the three large results have to make way.
  for (int i = 0; i < 600; ++i) cache.store("small" + std::to_string(i), result(100));
  EXPECT_EQ(cache.size(), VERIFY_CACHE_ENTRIES) << "the entry bound still holds for small results";
}
