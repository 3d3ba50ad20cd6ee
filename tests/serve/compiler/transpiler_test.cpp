/*
 * Feeds Python run functions to transpile_to_csharp and compares the C# it writes as exact text,
 * using an index of API types read by the fixture. A script either becomes a Probe class or yields
 * no value when a construct has no faithful C# form. Between these lies a third outcome, tested
 * last: parts without a known type are left out while the rest is kept for the compiler. The
 * expected texts thus fix the conversions, the scoping of locals and the names of helper
 * variables.
 */
#include "serve/compiler/transpiler.h"

#include "compiler_fixture.h"

#include <gtest/gtest.h>

using namespace serve::compiler_check;
using testing_support::TempDir;

namespace {

class TranspilerTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and read_index needs the
  // folder to exist already. Each test gets a fresh fixture, so nothing carries over between
  // tests.
  serve::verify::Index ix = compiler_fixture::read_index(dir);

  // Bodies must come indented by four spaces, since they are simply appended to the head.
  std::optional<std::string> translate(const std::string& body, const std::string& head = "def run(app):\n") {
    return transpile_to_csharp(ix, head + body);
  }
  // The method body lines of a translation, without the frame.
  std::string body_of(const std::string& body) {
    auto cs = translate(body);
    // A script without a translation gives a marker that equals no expected body, so the
    // comparison fails and prints the script instead of reading an empty optional.
    if (!cs) return "<none>";
    const std::string open = ") {\n";
    // The first bracket, brace and line break in this order end the signature of Run, as the lines
    // above it have no closing bracket. The end is searched from the back, because a body may
    // itself contain return null.
    const auto begin = cs->find(open) + open.size();
    const auto end = cs->rfind("\n        return null;\n    }\n}\n");
    return cs->substr(begin, end - begin);
  }
};

}  // namespace

TEST_F(TranspilerTest, WritesTheFrame) {
  // The frame closes with return null whatever the body does, so that Run always ends in a return.
  // The other one comes from the body, which holds nothing but a docstring here.
  EXPECT_EQ(translate("    \"\"\"Only a docstring.\"\"\"\n"),
            "using ZurazaAPI7;\nusing Zuraza6API5;\nusing Zuraza6Constants;\nusing Zuraza6Constants3D;\n"
            "public class Probe {\n    public static object Run(IApplication app) {\n"
            "        return null;\n        return null;\n    }\n}\n");
  // The run method inside class K is passed over in favour of the function at module level, and
  // its parameter name, doc, is carried into the C# signature.
  auto doc = transpile_to_csharp(ix, "class K:\n    def run(self, x):\n        pass\n\ndef run(doc):\n    doc.Quit()\n");
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("Run(IApplication doc) {\n        doc.Quit();\n"), std::string::npos);
  EXPECT_FALSE(transpile_to_csharp(ix, "async def run(app):\n    pass\n"));
  EXPECT_FALSE(transpile_to_csharp(ix, "def run(*, app):\n    pass\n"));
  EXPECT_FALSE(transpile_to_csharp(ix, "def run(app)\n    pass\n"));
}

TEST_F(TranspilerTest, TranslatesTheSubset) {
  // Arguments are shaped by the type of their slot. In Add(4, True) the number is cast to the enum
  // and the bool stays; with Add(True, 1) the bool first becomes (true ? 1 : 0), as C# cannot cast
  // a bool to an enum, and 1 becomes (1 != 0). A property with parameters is called through its
  // get_ accessor, and an elif is nested inside the else block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"    d = cast(app.ActiveDocument, 'IZurazaDocument3D')\n    return d.TopPart\n",
       "        var d = ((IZurazaDocument3D)(app.ActiveDocument));\n        return d.TopPart;"},
      {"    d = win32.CastTo(app.ActiveDocument, 'IZurazaDocument3D')\n    p = d.TopPart\n    return p.Name\n",
       "        var d = ((IZurazaDocument3D)(app.ActiveDocument));\n        var p = d.TopPart;\n        return p.Name;"},
      {"    docs = app.Documents\n    docs.Add(4, True)\n",
       "        var docs = app.Documents;\n        docs.Add(((ksDocumentTypeEnum)(4)), true);"},
      {"    docs = app.Documents\n    docs.Add(True, 1)\n",
       "        var docs = app.Documents;\n        docs.Add(((ksDocumentTypeEnum)((true ? 1 : 0))), (1 != 0));"},
      {"    return app.ApplicationName(True)\n", "        return app.get_ApplicationName(true);"},
      {"    d = app.ActiveDocument\n    if d is None:\n        return None\n    elif d != None:\n        pass\n"
       "    else:\n        return 1.5e-07\n",
       "        var d = app.ActiveDocument;\n        if ((d == null)) {\n            return null;\n        }\n"
       "        else {\n            if ((d != null)) {\n            }\n            else {\n"
       "                return 1.5e-07;\n            }\n        }"},
      {"    app.Visible = False\n    d = app.ActiveDocument\n    d.Name = 'a\\\\b \"q\" \\u0436'\n",
       "        app.Visible = false;\n        var d = app.ActiveDocument;\n        d.Name = \"a\\\\b \\\"q\\\" \u0436\";"},
  };
  for (const auto& [script, body] : cases) EXPECT_EQ(body_of(script), body) << script;
}

// A read of a property with parameters without arguments is sound late
// binding but has no C# form against the stubs: left untranslated.
TEST_F(TranspilerTest, LeavesReadsOfPropertiesWithParametersWithoutArgumentsUntranslated) {
  for (const std::string script : {"    return app.ApplicationName\n", "    n = app.ApplicationName\n",
                                   "    if app.ApplicationName == 'x':\n        pass\n",
                                   "    app.ActiveDocument.Close(app.ApplicationName)\n"}) {
    EXPECT_FALSE(translate(script)) << script;
  }
  EXPECT_EQ(body_of("    return app.ApplicationName(False)\n"), "        return app.get_ApplicationName(false);");
}

TEST_F(TranspilerTest, EscapesTextForCSharp) {
  EXPECT_EQ(cs_string_literal("a\nb\r\tc\x01\x7f"), "\"a\\nb\\r\\tc\\u0001\\u007F\"");
  // C# treats U+0085, U+2028 and U+2029 as line ends, which a plain string literal cannot contain,
  // so they are escaped while ordinary non-ASCII letters stay as they are.
  EXPECT_EQ(cs_string_literal("\u0085|\u2028|\u2029|\u00e9\u0436"), "\"\\u0085|\\u2028|\\u2029|\u00e9\u0436\"");
  // These three bytes encode the lone surrogate U+D800, which a Python string can hold but valid
  // UTF-8 cannot; the escape keeps its value.
  EXPECT_EQ(cs_string_literal("\xed\xa0\x80"), "\"\\uD800\"");
}

TEST_F(TranspilerTest, RendersTruthTestsAndEnumComparisonsSoundly) {
  // C# has no truth test for objects, so one becomes a comparison with null. The bool property
  // below needs no such change.
  EXPECT_EQ(body_of("    d = app.ActiveDocument\n    if d:\n        d.Close(0)\n"),
            "        var d = app.ActiveDocument;\n        if ((d != null)) {\n            d.Close(0);\n        }");
  EXPECT_EQ(body_of("    if app.Visible:\n        pass\n"), "        if (app.Visible) {\n        }");
  EXPECT_EQ(body_of("    if app.ActiveDocument.DocumentType == 4:\n        pass\n"),
            "        if ((app.ActiveDocument.DocumentType == ((ksDocumentTypeEnum)(4)))) {\n        }");
  // C# does not accept a bare property read as a statement, so it becomes the initial value of a
  // numbered helper variable and its type is still checked.
  EXPECT_EQ(body_of("    app.ActiveDocument\n"), "        object __brv_bare1 = app.ActiveDocument;");
}

TEST_F(TranspilerTest, ConvertsNumbersAndBoolsAsComDoes) {
  // A value is converted only where its type differs from the slot's. Locals keep the type of
  // their first value: v is a bool and becomes (v ? 1 : 0) for the integer parameter, while n is
  // an integer and becomes (n != 0) for the bool property. A float literal with a whole value,
  // such as 4.0, is written as 4. Comparing a bool with a number turns the bool into 1 or 0, as
  // Python does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"    app.Visible = 1\n", "        app.Visible = (1 != 0);"},
      {"    app.Visible = 0.0\n", "        app.Visible = (0.0 != 0);"},
      {"    app.Documents.Add(4, 1)\n", "        app.Documents.Add(((ksDocumentTypeEnum)(4)), (1 != 0));"},
      {"    app.Documents.Add(4.0, True)\n", "        app.Documents.Add(((ksDocumentTypeEnum)(4)), true);"},
      {"    app.ActiveDocument.Close(1.0)\n", "        app.ActiveDocument.Close(1);"},
      {"    app.ActiveDocument.Close(True)\n", "        app.ActiveDocument.Close((true ? 1 : 0));"},
      {"    app.ActiveDocument.Close(app.Visible)\n", "        app.ActiveDocument.Close((app.Visible ? 1 : 0));"},
      {"    v = app.Visible\n    n = 1\n    app.ActiveDocument.Close(v)\n    app.Visible = n\n",
       "        var v = app.Visible;\n        var n = 1;\n        app.ActiveDocument.Close((v ? 1 : 0));\n"
       "        app.Visible = (n != 0);"},
      {"    app.ActiveDocument.Close(0)\n    app.Visible = False\n    app.Visible = app.Visible\n",
       "        app.ActiveDocument.Close(0);\n        app.Visible = false;\n        app.Visible = app.Visible;"},
      {"    if app.Visible == 1:\n        pass\n", "        if (((app.Visible ? 1 : 0) == 1)) {\n        }"},
      {"    if 1.0 != app.ActiveDocument.Close(0):\n        pass\n",
       "        if ((1.0 != (app.ActiveDocument.Close(0) ? 1 : 0))) {\n        }"},
      {"    if app.ActiveDocument.DocumentType == 4.0:\n        pass\n",
       "        if ((app.ActiveDocument.DocumentType == ((ksDocumentTypeEnum)(4)))) {\n        }"},
  };
  for (const auto& [script, body] : cases) EXPECT_EQ(body_of(script), body) << script;
  // No faithful C# form: COM rounds a float for an integer, and turns a number into text.
  for (const std::string script : {"    app.ActiveDocument.Close(1.5)\n", "    x = 2.0\n    app.ActiveDocument.Close(x)\n",
                                   "    app.Documents.Add(4.5, True)\n", "    app.ActiveDocument.Name = 1\n",
                                   "    if app.ActiveDocument.DocumentType == 4.5:\n        pass\n"}) {
    // The local x holds 2.0 and is refused although the literal 1.0 is accepted above: only a
    // literal shows its whole value at the place of use.
    EXPECT_FALSE(translate(script)) << script;
  }
}

TEST_F(TranspilerTest, GivesUpOnWhatItCannotRenderFaithfully) {
  // One such statement rejects the whole script, not just its own line. A cast needs its type name
  // as a literal, because the C# type must be written out. Text comparison with the less-than sign
  // is refused as C# strings have no such operator, and a read after the if block fails because C#
  // locals end with their block.
  const std::vector<std::string> untranslatable = {
      "    a = b = app\n",
      "    a, b = app, app\n",
      "    if app.ActiveDocument.Name < 'b':\n        pass\n",
      "    d = cast(app.ActiveDocument, name)\n",
      "    d = cast(app.ActiveDocument)\n",
      "    return MODULE_CONSTANT\n",                                 // not a local of run
      "    if app.Visible:\n        d = app.ActiveDocument\n    return d\n",  // read outside its block
      "    d = app.ActiveDocument\n    d = app.Documents\n",          // reassigned with another type
      "    d = None\n",                                               // untyped local
      "    r = app.Quit()\n",                                         // a call that returns nothing
      "    if app.ActiveDocument.DocumentType:\n        pass\n",      // truth test of an enum
      "    if app.ActiveDocument.Name:\n        pass\n",              // truth test of a text
      "    app.ActiveDocument.Close(Mode=0)\n",                       // keyword arguments
      "    app.MessageBoxEx('text')\n",                               // relies on optional parameters
      "    app.Quit\n",                                               // bare method
  };
  for (const std::string& script : untranslatable) EXPECT_FALSE(translate(script)) << script;
  // Reassignment with the same type, and sibling blocks, are fine.
  EXPECT_TRUE(translate("    d = app.ActiveDocument\n    d = app.ActiveDocument\n"));
  // Each branch is a C# block of its own, so both may declare d, even with different types.
  EXPECT_TRUE(translate("    if app.Visible:\n        d = app.ActiveDocument\n    else:\n        d = app.Documents\n"));
  // Here the second d would be declared in the scope around the block that already has one, which
  // C# forbids even though the inner declaration comes first.
  EXPECT_FALSE(translate("    if app.Visible:\n        d = app.ActiveDocument\n    d = app.ActiveDocument\n"));
  // A wrong argument count is left to the compiler.
  EXPECT_TRUE(translate("    app.ActiveDocument.Close(1, 2)\n"));
}

// What has no C# type is left out, and the rest still reaches the compiler:
// the receiver and arguments of a left-out call become checks of their own,
// a left-out value passed on becomes the slot type's default, and a name that
// holds one is left out wherever it is read.
TEST_F(TranspilerTest, LeavesOutWhatItCannotTypeAndKeepsTheRest) {
  // The output keeps what can be type-checked, not what the script does: a loop body appears once
  // as a plain block, and try and except become two blocks in a row. In the loop case i has no
  // type, so Item receives null, Close is dropped, and the Item call remains as a check. The
  // misspelt Visibel must survive the removal of print, so that the compiler can report it. After
  // n += 1 the type of n is no longer relied on, hence return null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"    name = app.ActiveDocument.Name\n    return name.upper()\n",
       "        var name = app.ActiveDocument.Name;\n        return null;"},
      {"    return app.ActiveDocument.Name.strip().lower()\n",
       "        object __brv_bare1 = app.ActiveDocument.Name;\n        return null;"},
      {"    app.MessageBoxEx('{} open'.format(app.Documents.Count), 'Info', 0)\n",
       "        object __brv_bare1 = app.Documents.Count;\n        app.MessageBoxEx(default(string), \"Info\", 0);"},
      {"    s = 'x'.upper()\n    app.ActiveDocument.SaveAs(s)\n    if s.startswith('a'):\n        app.Quit()\n",
       "        app.ActiveDocument.SaveAs(null);\n        if (default(bool)) {\n"
       "            app.Quit();\n        }"},
      {"    print(app.Visibel)\n    x = -1\n", "        object __brv_bare1 = app.Visibel;"},
      {"    docs = app.Documents\n    for i in range(docs.Count):\n        docs.Item(i).Close(0)\n",
       "        var docs = app.Documents;\n        object __brv_bare1 = docs.Count;\n        {\n"
       "            object __brv_bare2 = docs.Item(null);\n        }"},
      {"    try:\n        app.Quit()\n    except ValueError as error:\n        return str(error)\n",
       "        {\n            app.Quit();\n        }\n        {\n            return null;\n        }"},
      {"    n = app.Documents.Count\n    n += 1\n    return n.bit_length()\n",
       "        var n = app.Documents.Count;\n        return null;"},
  };
  for (const auto& [script, body] : cases) EXPECT_EQ(body_of(script), body) << script;
}
