// POST /v1/verify-code of the real service on the bundled knowledge base, as
// an agent meets it with ordinary scripts: Python string, number and bool
// methods, templates, helpers, loops, comprehensions, try/except and
// f-strings pass; the same scripts with a real fault on a ZURAZA interface
// still fail with the compiler's code; a script too deep for the parser says
// so.
#include "launched_service.h"

#include "testing/programs.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using testing::LaunchedService;
using nlohmann::ordered_json;

// Either compiler command on the PATH is enough, and the test of compiler codes below is skipped
// when neither is found.
bool has_compiler() { return testing_support::on_path("mcs") || testing_support::on_path("csc"); }

ordered_json verify(const std::string& url, const std::string& code) {
  HttpClient http;
  return http.post_json(url + "/v1/verify-code", {{"code", code}}, {}, 300.0).json();
}

// Collects the code of each diagnostic in the answer's order, with duplicates kept. A diagnostic
// without a code still takes a place in the list. The answer is const, so "diagnostics" must be
// present: a lookup cannot insert it.
std::vector<std::string> codes_of(const ordered_json& answer) {
  std::vector<std::string> codes;
  for (const auto& d : answer["diagnostics"]) codes.push_back(d.value("code", ""));
  return codes;
}

// The pieces are joined as they are, so each one has to bring its own line ends, and the body its
// own indentation. A head such as "SEP = '__'\n\n" also brings the blank line before run.
struct Script {
  const char* name;
  const char* head;  // module lines before run
  const char* body;  // run's body, indented by four blanks
};

// Each one runs correctly against the simulator.
const std::vector<Script> HONEST = {
    {"str method of a local", "", "    name = app.ActiveDocument.Name\n    return name.upper()\n"},
    {"str method of a property", "", "    return app.ActiveDocument.Name.strip()\n"},
    {"str method of a literal local", "", "    p = 'left side'\n    return p.replace('left', 'right')\n"},
    {"float method", "", "    x = 2.0\n    return x.is_integer()\n"},
    {"int method of a property", "", "    n = app.Documents.Count\n    return n.bit_length()\n"},
    {"bool method of a property", "", "    flag = app.Visible\n    return flag.bit_length()\n"},
    {"format of a literal template", "", "    n = app.Documents.Count\n    return '{} document(s) open'.format(n)\n"},
    {"format with a float spec", "", "    x = 2.5\n    return '{:.2f}'.format(x)\n"},
    {"format of a module template", "REPORT = 'Part {name}'\n\n",
     "    return REPORT.format(name=app.ActiveDocument.Name)\n"},
    {"format_map of a module template", "LINE = '{n} open'\n\n",
     "    return LINE.format_map({'n': app.Documents.Count})\n"},
    {"template from a dict", "TEMPLATES = {'part': 'Part {}'}\n\n",
     "    return TEMPLATES['part'].format(app.ActiveDocument.Name)\n"},
    {"str test in an if", "",
     "    name = app.ActiveDocument.Name\n    if name.startswith('Part'):\n        return name.lower()\n    return name\n"},
    {"chained str methods", "", "    return app.ActiveDocument.Name.strip().lower().title()\n"},
    {"split and join", "", "    return '-'.join(app.ActiveDocument.Name.split(' '))\n"},
    {"str method as an argument", "",
     "    app.MessageBoxEx('Docs: {}'.format(app.Documents.Count), app.ActiveDocument.Name.upper(), 0)\n"
     "    return True\n"},
    {"str method into a property", "",
     "    doc3d = cast(app.ActiveDocument, 'IZurazaDocument3D')\n    part = doc3d.TopPart\n"
     "    part.Marking = part.Name.upper()\n    return part.Marking\n"},
    {"str method compared", "",
     "    name = app.ActiveDocument.Name\n    if name.lower() == 'part':\n        return 1\n    return 0\n"},
    {"dunder text", "SEP = '__'\n\n", "    return app.ActiveDocument.Name.replace(SEP, '-')\n"},
    {"helper returning a value", "def label(doc):\n    return doc.Name.upper()\n\n",
     "    return label(app.ActiveDocument)\n"},
    {"for loop", "",
     "    names = []\n    docs = app.Documents\n    for i in range(docs.Count):\n        names.append(docs.Item(i).Name.lower())\n"
     "    return names\n"},
    {"list comprehension", "", "    docs = app.Documents\n    return [docs.Item(i).Name.upper() for i in range(docs.Count)]\n"},
    {"try and except", "",
     "    try:\n        return app.ActiveDocument.Name.upper()\n    except:\n        return ''\n"},
    {"f-string", "", "    name = app.ActiveDocument.Name\n    return f'{name.upper()}: {app.Documents.Count}'\n"},
    {"str builtin and zfill", "", "    return str(app.Documents.Count).zfill(3)\n"},
};

// One statement that breaks an otherwise honest script, together with the C# compiler code that
// the service has to report for it. The line carries its own four blanks and line end, since it is
// pasted in as it stands.
struct Fault {
  const char* line;  // the faulty statement, put first in run
  const char* code;
};

// A wrong member, a wrong argument count and a property called as a method.
const std::vector<Fault> FAULTS = {
    {"    app.ActiveDocumnt.Name.upper()\n", "CS1061"},
    {"    app.MessageBoxEx('only text')\n", "CS1501"},
    {"    app.Visible().bit_length()\n", "CS1955"},
};

// Puts the head first, then the def line, then the optional first line and the body. With a fault
// the result reads "def run(app):", the faulty statement and the unchanged honest body, so the two
// versions of a script differ by that single line.
std::string script(const Script& s, const char* first_line = "") {
  return std::string(s.head) + "def run(app):\n" + first_line + s.body;
}

TEST(HonestScriptsEndToEnd, PassVerificationAndTheirFaultsStillFail) {
  // The expected CS codes come from a C# compiler, so without one the test is skipped, not failed.
  if (!has_compiler()) GTEST_SKIP() << "no C# compiler";
  // One service answers both loops, so the faulty scripts are sent to a process that has already
  // handled the honest ones.
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  int passed = 0;
  for (const Script& s : HONEST) {
    const auto answer = verify(url, script(s));
    // The comparison adds 1 or 0. The tally is kept beside the expectation because EXPECT lets the
    // loop go on, and the last line can then report how many scripts passed.
    passed += answer["passed"] == true;
    EXPECT_EQ(answer["passed"], true) << s.name << "\n" << answer.dump(2);
  }
  int caught = 0;
  for (std::size_t i = 0; i < HONEST.size(); ++i) {
    // The faults are dealt out in turn: script 0 gets CS1061, script 1 CS1501, script 2 CS1955 and
    // script 3 CS1061 again. A script added to the list shifts the pairing of those after it.
    const Fault& fault = FAULTS[i % FAULTS.size()];
    const auto answer = verify(url, script(HONEST[i], fault.line));
    const auto codes = codes_of(answer);
    // The code may stand anywhere in the list, since one fault can bring further diagnostics with
    // it.
    const bool flagged = std::find(codes.begin(), codes.end(), fault.code) != codes.end();
    // Both halves are needed: a script could fail for some other reason, or the right code could
    // be reported while the script still passes.
    EXPECT_TRUE(answer["passed"] == false && flagged) << HONEST[i].name << " with " << fault.code << "\n"
                                                      << answer.dump(2);
    caught += flagged;
  }
  // Printed even when expectations failed, which shows at a glance whether one script or a whole
  // group is affected.
  std::cout << "honest scripts passed: " << passed << "/" << HONEST.size() << "; faults caught: " << caught << "/"
            << HONEST.size() << "\n";
}

// Joins copies of the text with nothing between them: repeated("1 + ", 2) gives "1 + 1 + ", and
// the caller adds the last operand.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The scripts are refused while they are parsed, so this test does not ask for a C# compiler.
TEST(HonestScriptsEndToEnd, AScriptTooDeepForTheParserSaysSo) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  // Three ways to get a deep syntax tree without brackets: stacked unary minuses, lambdas inside
  // lambdas and a long sum. The sum looks flat, but + groups to the left, so 1 + 1 + 1 is (1 + 1)
  // + 1 and each further term adds a level.
  for (const std::string& nested : {repeated("-", 8000) + "1", repeated("lambda: ", 3000) + "1",
                                    repeated("1 + ", 100000) + "1"}) {
    const auto answer = verify(url, "def run(app):\n    return " + nested + "\n");
    // ASSERT stops the test here because the next lines index element 0. The dump is cut to 2000
    // characters to keep a failure readable.
    ASSERT_EQ(answer["hard_diagnostics"].size(), 1u) << answer.dump(2).substr(0, 2000);
    ASSERT_EQ(answer["hard_diagnostics"][0]["code"], "SYNTAX_ERROR");
    const std::string message = answer["hard_diagnostics"][0]["message"];
    EXPECT_TRUE(message.starts_with("too deeply nested")) << message;
    EXPECT_EQ(answer["passed"], false);
    // The leading colon checks that the feedback puts something in front of the message and does
    // not show the bare text.
    EXPECT_NE(answer["feedback"].get<std::string>().find(": too deeply nested"), std::string::npos) << answer["feedback"];
  }
}

}  // namespace
}  // namespace serve::api
