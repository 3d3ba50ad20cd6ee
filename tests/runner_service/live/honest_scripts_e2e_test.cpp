// Ordinary agent scripts through the real combined server with the bundled
// sample knowledge base: each one verifies (passed) and runs (status pass),
// and its twin with a real fault still fails. A script that attaches again
// inside its run gets the run's own application and opens no new socket.
#include "runner_service/live/launched_runner.h"

#include <gtest/gtest.h>

#include <iostream>

namespace runner_service::testing {
namespace {

class HonestScripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new LaunchedRunner(runner_options({}, {"combined", "--port", "0"}, "combined"));
    base_ = service_->wait_for_url();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  ordered_json run(const std::string& code, const std::string& setup = "") {
    ordered_json body = {{"code", code}};
    if (!setup.empty()) body["setup"] = ordered_json::array({setup});
    return run_script(http_, base_ + "/run", body);
  }
  ordered_json verify(const std::string& code) {
    return http_.post_json(base_ + "/ctx/v1/verify-code", {{"code", code}}).json();
  }

  static LaunchedRunner* service_;
  static std::string base_;
  RunnerHttp http_{*service_, {.timeout_s = 120}};
};

LaunchedRunner* HonestScripts::service_ = nullptr;
std::string HonestScripts::base_;

// Where a faulty twin's fault shows: in the live run only, or in verify-code too.
enum class Fault { run, verify_and_run };

struct Script {
  const char* name;
  const char* honest;
  const char* faulty;  // the same script with one real fault
  Fault fault;
  const char* setup = "";
};

const Script SCRIPTS[] = {
    // String and number methods.
    {"string methods of a document's name",
     "def run(app):\n    doc = app.ActiveDocument\n    name = doc.Name.strip()\n"
     "    return [name.upper(), name.lower().startswith('part'), name.replace('Part', 'Detail'), len(name)]\n",
     "def run(app):\n    doc = app.ActiveDocument\n    name = doc.Name.strip()\n    return name.uper()\n", Fault::run,
     "ensure_part_doc"},
    {"number methods",
     "def run(app):\n    n = app.Documents.Count\n    x = n / 2\n    return [x.is_integer(), (n + 7).bit_length(), round(x, 1), abs(-x)]\n",
     "def run(app):\n    n = app.Documents.Count\n    x = n / 2\n    return x.is_integr()\n", Fault::run},
    {"format of a literal with a count",
     "def run(app):\n    n = app.Documents.Count\n    return '{} document(s) open'.format(n)\n",
     "def run(app):\n    n = app.Documents.Count\n    return '{} document(s) open in {}'.format(n)\n", Fault::run},
    {"format with a precision",
     "def run(app):\n    x = app.Documents.Count / 3\n    return '{:.2f}'.format(x), '{:,}'.format(1234567), '{:_^9}'.format('t')\n",
     "def run(app):\n    x = app.Documents.Count / 3\n    return '{:.2q}'.format(x)\n", Fault::run},
    // Templates held in variables and dicts.
    {"template in a module constant",
     "REPORT = 'Part {name}: {count} document(s)'\n"
     "def run(app):\n    fields = {'name': 'A-1', 'count': app.Documents.Count}\n    return REPORT.format(**fields)\n",
     "REPORT = 'Part {name}: {count} document(s)'\n"
     "def run(app):\n    fields = {'name': 'A-1'}\n    return REPORT.format(**fields)\n",
     Fault::run},
    {"templates of a drawing's stamp in a loop",
     "STAMP = {1: '{name}', 2: '{designation}', 3: 'Sheets: {sheets}'}\n"
     "def run(app):\n    doc = app.Documents.Add(1, True)\n    stamp = doc.LayoutSheets.Item(0).Stamp\n"
     "    info = {'name': 'Bracket', 'designation': 'AB.001', 'sheets': doc.LayoutSheets.Count}\n"
     "    for cell, tmpl in STAMP.items():\n        stamp.Text(cell).Str = tmpl.format(**info)\n"
     "    stamp.Update()\n    return [stamp.Text(cell).Str for cell in STAMP]\n",
     "STAMP = {1: '{name}', 2: '{designation}', 3: 'Sheets: {sheets}'}\n"
     "def run(app):\n    doc = app.Documents.Add(1, True)\n    stamp = doc.LayoutSheets.Item(0).Stamp\n"
     "    info = {'name': 'Bracket', 'designation': 'AB.001'}\n"
     "    for cell, tmpl in STAMP.items():\n        stamp.Text(cell).Str = tmpl.format(**info)\n"
     "    return stamp.Text(1).Str\n",
     Fault::run},
    {"template picked from a dict",
     "TEMPLATES = {'part': '{0} ({1})', 'drawing': 'DWG {0}'}\n"
     "def run(app):\n    doc = app.ActiveDocument\n    return TEMPLATES['part'].format(doc.Name, doc.DocumentType)\n",
     "TEMPLATES = {'part': '{0} ({1})', 'drawing': 'DWG {0}'}\n"
     "def run(app):\n    doc = app.ActiveDocument\n    return TEMPLATES['prat'].format(doc.Name, doc.DocumentType)\n",
     Fault::run, "ensure_part_doc"},
    {"format_map of a template constant",
     "LINE = '{name:<10}|{count:>3}'\n"
     "def run(app):\n    return LINE.format_map({'name': 'documents', 'count': app.Documents.Count})\n",
     "LINE = '{name:<10}|{count:>3}'\n"
     "def run(app):\n    return LINE.format_map({'name': 'documents', 'cnt': app.Documents.Count})\n",
     Fault::run},
    {"template built from a key",
     "def run(app):\n    info = {'n': app.Documents.Count, 'app': 'ZURAZA'}\n"
     "    return [('{' + key + '}').format_map(info) for key in sorted(info)]\n",
     "def run(app):\n    info = {'n': app.Documents.Count, 'app': 'ZURAZA'}\n"
     "    return [('{' + key + '}').format_map(info) for key in ['n', 'm']]\n",
     Fault::run},
    {"fields reading public members of a document",
     "def run(app):\n    doc = app.ActiveDocument\n    return '{0.Name} type {0.DocumentType}; {d[k]}'.format(doc, d={'k': 1})\n",
     "def run(app):\n    doc = app.ActiveDocument\n    return '{0.Name} type {0.DocumentKind}'.format(doc)\n", Fault::run,
     "ensure_part_doc"},
    {"nested width in a format spec",
     "def run(app):\n    width = 12\n    return '[{0:>{1}}]'.format(app.ApplicationName(False)[:8], width)\n",
     "def run(app):\n    width = 12\n    return '[{0:>{2}}]'.format(app.ApplicationName(False)[:8], width)\n",
     Fault::run},
    {"str.format called through the class",
     "def run(app):\n    n = app.Documents.Count\n    return str.format('{} of {}', n, 10), str.upper('ok')\n",
     "def run(app):\n    n = app.Documents.Count\n    return str.format('{} of {}', n)\n", Fault::run},
    {"old-style formatting",
     "def run(app):\n    return '%s: %d open' % (app.ApplicationName(False), app.Documents.Count)\n",
     "def run(app):\n    return '%s: %d open' % (app.ApplicationName(False),)\n", Fault::run},
    // Two underscores in text.
    {"separator of two underscores",
     "SEP = '__'\ndef run(app):\n    parts = ['AB', str(app.Documents.Count), 'rev']\n    return SEP.join(parts)\n",
     "SEP = '__'\ndef run(app):\n    parts = ['AB', app.Documents.Count, 'rev']\n    return SEP.join(parts)\n", Fault::run},
    {"underscores replaced in a name",
     "def run(app):\n    name = 'bracket__left__v2'\n    return name.replace('__', '-'), name.split('__')\n",
     "def run(app):\n    name = 'bracket__left__v2'\n    return name.replace('__', '-', 'x')\n", Fault::run},
    {"f-string with a revision suffix",
     "def run(app):\n    base = 'AB'\n    n = app.Documents.Count\n    return f'{base}__rev{n}', f'{n:_>6}', f'__{base}__'\n",
     "def run(app):\n    base = 'AB'\n    return f'{base}__rev{n}'\n", Fault::run},
    {"runs of underscores",
     "def run(app):\n    return 'x____y'.split('____'), '_' * 20, '____', 'a_b__c'.count('_')\n",
     "def run(app):\n    return 'x____y'.split('____')[2]\n", Fault::run},
    // Class patterns of builtin types.
    {"int pattern with a guard",
     "def kind(n):\n    match n:\n        case int(k) if k > 0:\n            return 'some'\n        case int():\n"
     "            return 'none'\n        case _:\n            return 'odd'\n"
     "def run(app):\n    return kind(app.Documents.Count), kind(3), kind('x')\n",
     "def kind(n):\n    match n:\n        case int(k) if k > 0:\n            return 'some'\n        case int():\n"
     "            return 'none'\ndef run(app):\n    return kind(app.Documents.Count) + kind('x')\n",
     Fault::run},
    {"float and bool patterns",
     "def sort_of(v):\n    match v:\n        case bool():\n            return 'flag'\n        case float():\n"
     "            return 'real'\n        case int(i):\n            return i\n"
     "def run(app):\n    return [sort_of(True), sort_of(2.5), sort_of(app.Documents.Count)]\n",
     "def sort_of(v):\n    match v:\n        case bool():\n            return 'flag'\n        case float():\n"
     "            return 'real'\ndef run(app):\n    return sort_of(True) + sort_of(2)\n",
     Fault::run},
    {"str pattern on a document's name",
     "def run(app):\n    match app.ActiveDocument.Name:\n        case str(s) if s:\n            return s.title()\n"
     "        case _:\n            return None\n",
     "def run(app):\n    match app.ActiveDocument.Nme:\n        case str(s) if s:\n            return s.title()\n",
     Fault::run, "ensure_part_doc"},
    {"container patterns",
     "def shape(v):\n    match v:\n        case list(items):\n            return len(items)\n        case dict():\n"
     "            return 'map'\n        case tuple():\n            return 'pair'\n        case set() | frozenset():\n"
     "            return 'set'\n        case bytes() | bytearray() | complex():\n            return 'raw'\n"
     "def run(app):\n    return [shape([1, 2]), shape({}), shape((1,)), shape({1}), shape(b'x'), shape(app.Documents.Count)]\n",
     "def shape(v):\n    match v:\n        case list(items):\n            return len(items)\n"
     "def run(app):\n    return shape([1, 2]) + shape({})\n",
     Fault::run},
    // Attaching again.
    {"Dispatch of the application",
     "def run(app):\n    again = w.Dispatch('ZURAZA.Application.7')\n    return again.Documents.Count == app.Documents.Count\n",
     "def run(app):\n    again = w.Dispatch('ZURAZA.Application.8')\n    return again.Documents.Count\n", Fault::run},
    {"GetActiveObject of the application",
     "def run(app):\n    z = win32com.client.GetActiveObject('ZURAZA.Application.7')\n    z.Documents.Add(4, True)\n"
     "    return z.Documents.Count, app.Documents.Count\n",
     "def run(app):\n    z = win32com.client.GetActiveObject('Zuraza.App')\n    return z.Documents.Count\n", Fault::run},
    {"EnsureDispatch of the application",
     "def run(app):\n    z = w.gencache.EnsureDispatch('ZURAZA.Application.7')\n    doc = z.ActiveDocument\n"
     "    return doc.Name if doc else None\n",
     "def run(app):\n    z = w.gencache.EnsureDispatch('ZURAZA.Application.7')\n    return z.ActiveDocumnt\n", Fault::run,
     "ensure_part_doc"},
    // Helpers, loops, comprehensions.
    {"helper functions with defaults",
     "def label(doc, prefix='doc'):\n    return prefix + ':' + doc.Name\n"
     "def run(app):\n    docs = app.Documents\n    return [label(docs.Item(i)) for i in range(docs.Count)]\n",
     "def label(doc, prefix='doc'):\n    return prefix + ':' + doc.Name\n"
     "def run(app):\n    docs = app.Documents\n    return [label(docs.Item(i), 'a', 'b') for i in range(docs.Count)]\n",
     Fault::run, "ensure_part_doc"},
    {"loop with enumerate and zip",
     "def run(app):\n    docs = app.Documents\n    names = []\n    for i, doc in enumerate([docs.Item(k) for k in range(docs.Count)]):\n"
     "        names.append(str(i) + '=' + doc.Name)\n    return list(zip(names, range(3)))\n",
     "def run(app):\n    docs = app.Documents\n    names = []\n    for i, doc in enumerate(docs.Count):\n"
     "        names.append(doc.Name)\n    return names\n",
     Fault::run, "ensure_part_doc"},
    {"dict and set comprehensions",
     "def run(app):\n    docs = app.Documents\n    items = [docs.Item(i) for i in range(docs.Count)]\n"
     "    return {d.Name: d.DocumentType for d in items}, sorted({d.DocumentType for d in items})\n",
     "def run(app):\n    docs = app.Documents\n    items = [docs.Item(i) for i in range(docs.Count + 1)]\n"
     "    return {d.Name: d.DocumentType for d in items}\n",
     Fault::run, "ensure_drawing_doc"},
    {"sorting with a key and a lambda",
     "def run(app):\n    sizes = {'M6': 6.0, 'M10': 10.0, 'M8': 8.0}\n"
     "    order = sorted(sizes, key=lambda k: sizes[k], reverse=True)\n    return order, max(sizes.values()), divmod(17, 5)\n",
     "def run(app):\n    sizes = {'M6': 6.0, 'M10': 10.0, 'M8': 8.0}\n"
     "    return sorted(sizes, key=lambda k: sizes[k + 'x'])\n",
     Fault::run},
    {"cast to the part and its marking",
     "def run(app):\n    doc = cast(app.ActiveDocument, 'IZurazaDocument3D')\n    part = doc.TopPart\n"
     "    part.Marking = 'AB.{:03d}'.format(7)\n    return part.Marking.split('.')\n",
     "def run(app):\n    doc = cast(app.ActiveDocument, 'IZurazaDocument3D')\n    part = doc.TopPart\n"
     "    part.Marking = 'AB.{:03d}'.format('7')\n    return part.Marking\n",
     Fault::run, "ensure_part_doc"},
    {"counting documents",
     "def run(app):\n    docs = app.Documents\n    return docs.Count\n",
     "def run(app):\n    docs = app.Documents\n    return docs.Cont\n", Fault::verify_and_run},
    {"application name, stripped",
     "def run(app):\n    name = app.ApplicationName(False)\n    return name.strip().lower().split()\n",
     "def run(app):\n    name = app.ApplicationName(False)\n    print(name)\n    return name\n", Fault::verify_and_run},
    // try / except.
    {"a COM error caught and reported",
     "def run(app):\n    try:\n        app.Documents.Open('/no/such/file.m3d', False, True)\n"
     "    except w.pywintypes.com_error as err:\n        return 'failed: {}'.format(err.args[0])\n    return 'opened'\n",
     "def run(app):\n    try:\n        app.Documents.Open('/no/such/file.m3d', False, True)\n"
     "    except Exception as err:\n        return 'failed: {}'.format(err.args[0])\n    return 'opened'\n",
     Fault::verify_and_run},
    {"a bare except with a fallback value",
     "def ratio(a, b):\n    try:\n        return a / b\n    except:\n        return None\n"
     "def run(app):\n    return ratio(app.Documents.Count, 0), ratio(3, 2)\n",
     "def ratio(a, b):\n    try:\n        return a / b\n    finally:\n        pass\n"
     "def run(app):\n    return ratio(app.Documents.Count, 0)\n",
     Fault::run},
    {"try, else and finally with a counter",
     "def run(app):\n    done = []\n    try:\n        n = app.Documents.Count\n    except w.pywintypes.com_error:\n"
     "        n = -1\n    else:\n        done.append('read')\n    finally:\n        done.append('end')\n"
     "    return n >= 0, done, isinstance(n, int)\n",
     "def run(app):\n    done = []\n    try:\n        n = app.Documents.Count\n    except w.pywintypes.com_error:\n"
     "        n = -1\n    finally:\n        done.append('end')\n    return n.Count\n",
     Fault::run},
};

std::vector<std::string> error_codes(const ordered_json& verification) {
  std::vector<std::string> codes;
  for (const auto& d : verification.value("diagnostics", ordered_json::array())) {
    if (d.value("severity", "") == "error") codes.push_back(d.value("code", ""));
  }
  return codes;
}

TEST_F(HonestScripts, EachVerifiesAndRuns) {
  static_assert(std::size(SCRIPTS) >= 30);
  int verified = 0, ran = 0;
  for (const Script& script : SCRIPTS) {
    SCOPED_TRACE(script.name);
    const ordered_json verification = verify(script.honest);
    EXPECT_EQ(verification["passed"], true) << verification.dump();
    verified += verification["passed"] == true;
    const ordered_json answer = run(script.honest, script.setup);
    EXPECT_EQ(answer["status"], "pass") << answer.dump();
    ran += answer["status"] == "pass";
  }
  std::cout << "honest scripts: verify-code passed " << verified << "/" << std::size(SCRIPTS) << ", live run passed "
            << ran << "/" << std::size(SCRIPTS) << "\n";
}

TEST_F(HonestScripts, TheirFaultyTwinsFail) {
  for (const Script& script : SCRIPTS) {
    SCOPED_TRACE(script.name);
    const ordered_json answer = run(script.faulty, script.setup);
    EXPECT_NE(answer["status"], "pass") << answer.dump();
    if (script.fault != Fault::verify_and_run) continue;
    const ordered_json verification = verify(script.faulty);
    EXPECT_EQ(verification["passed"], false) << verification.dump();
    EXPECT_FALSE(error_codes(verification).empty()) << verification.dump();
  }
}

}  // namespace
}  // namespace runner_service::testing
