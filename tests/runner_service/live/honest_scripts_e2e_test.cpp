// Ordinary agent scripts through the real combined server with the bundled
// sample knowledge base: each one verifies (passed) and runs (status pass),
// and its twin with a real fault still fails. A script that attaches again
// inside its run gets the run's own application and opens no new socket.
#include "runner_service/live/combined_server_suite.h"
#include "runner_service/zuraza/zuraza.h"

#include <gtest/gtest.h>

#include <future>
#include <iostream>

namespace runner_service::testing {
namespace {

// Sends pairs of Python scripts to the combined server: the honest one must pass verify-code and a
// live run, and its twin must end the run with a named exception. Twins whose fault can be seen
// without running are sent to verify-code as well. Two further tests attach to an application from
// inside a run. One holds a script in a loop while the test counts the job's sockets from outside,
// and the other checks the error for a class that is not registered. Live runs go through one
// helper that asks for json_safe results, so that result_json can be compared.
class HonestScripts : public CombinedServerSuite {
 public:
  // Hides the base class's function of the same name, which is why the call below names that
  // class. It has to be public because sockets_while_attached, a free function, calls it on the
  // fixture.
  ordered_json run(const std::string& code, const std::string& setup = "") {
    ordered_json body = {{"code", code}, {"return_mode", "json_safe"}};
    // With no setup step the key is left out of the body altogether; a step's name is sent as an
    // array of one element.
    if (!setup.empty()) body["setup"] = ordered_json::array({setup});
    return CombinedServerSuite::run(body);
  }
};

// Where a faulty twin's fault shows: in the live run only, or in verify-code too.
enum class Fault { run, verify_and_run };

// One row of the table. Both scripts of a row run with the same setup step, so the difference in
// outcome comes from the script's text.
struct Script {
  const char* name;
  const char* honest;
  const char* faulty;  // the same script with one real fault
  // Compared as a whole, module name included, so a twin that fails for some other reason does not
  // count. For example, str.format raises IndexError when a positional argument is missing and
  // KeyError when a named one is, and the table expects exactly that difference.
  const char* error;   // the faulty run's exception_type
  // Decides whether the twin is sent to verify-code too. `docs.Cont` on the document collection is
  // marked verify_and_run, while `name.uper()` on a string is marked run. For a row marked run,
  // what verify-code says about the twin is not checked.
  Fault fault;
  // Rows may leave this out and then run without a setup step. Some twins depend on it: in "helper
  // functions with defaults" the bad call sits inside a loop over the documents, so with no
  // document open the loop body would not run and no TypeError would be raised.
  const char* setup = "";
};

// A new row needs a twin whose exception is certain. In "int pattern with a guard", `kind('x')`
// matches no case and gives None, so adding it to the string from the other call raises TypeError
// for any document count. The builtins whitelist matters as well: the twins that use `print` or
// `except Exception` end in NameError, because those names do not exist for a script. Case order
// counts too: bool() stands before int(i), since True is also an int.
const Script SCRIPTS[] = {
    // String and number methods.
    {"string methods of a document's name",
     "def run(app):\n    doc = app.ActiveDocument\n    name = doc.Name.strip()\n"
     "    return [name.upper(), name.lower().startswith('part'), name.replace('Part', 'Detail'), len(name)]\n",
     "def run(app):\n    doc = app.ActiveDocument\n    name = doc.Name.strip()\n    return name.uper()\n",
     "builtins.AttributeError", Fault::run, "ensure_part_doc"},
    {"number methods",
     "def run(app):\n    n = app.Documents.Count\n    x = n / 2\n    return [x.is_integer(), (n + 7).bit_length(), "
     "round(x, 1), abs(-x)]\n",
     "def run(app):\n    n = app.Documents.Count\n    x = n / 2\n    return x.is_integr()\n", "builtins.AttributeError",
     Fault::run},
    {"format of a literal with a count",
     "def run(app):\n    n = app.Documents.Count\n    return '{} document(s) open'.format(n)\n",
     "def run(app):\n    n = app.Documents.Count\n    return '{} document(s) open in {}'.format(n)\n",
     "builtins.IndexError", Fault::run},
    {"format with a precision",
     "def run(app):\n    x = app.Documents.Count / 3\n    return '{:.2f}'.format(x), '{:,}'.format(1234567), "
     "'{:_^9}'.format('t')\n",
     "def run(app):\n    x = app.Documents.Count / 3\n    return '{:.2q}'.format(x)\n", "builtins.ValueError",
     Fault::run},
    // Templates held in variables and dicts.
    {"template in a module constant",
     "REPORT = 'Part {name}: {count} document(s)'\n"
     "def run(app):\n    fields = {'name': 'A-1', 'count': app.Documents.Count}\n    return REPORT.format(**fields)\n",
     "REPORT = 'Part {name}: {count} document(s)'\n"
     "def run(app):\n    fields = {'name': 'A-1'}\n    return REPORT.format(**fields)\n",
     "builtins.KeyError", Fault::run},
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
     "builtins.KeyError", Fault::run},
    {"template picked from a dict",
     "TEMPLATES = {'part': '{0} ({1})', 'drawing': 'DWG {0}'}\n"
     "def run(app):\n    doc = app.ActiveDocument\n    return TEMPLATES['part'].format(doc.Name, doc.DocumentType)\n",
     "TEMPLATES = {'part': '{0} ({1})', 'drawing': 'DWG {0}'}\n"
     "def run(app):\n    doc = app.ActiveDocument\n    return TEMPLATES['prat'].format(doc.Name, doc.DocumentType)\n",
     "builtins.KeyError", Fault::run, "ensure_part_doc"},
    {"format_map of a template constant",
     "LINE = '{name:<10}|{count:>3}'\n"
     "def run(app):\n    return LINE.format_map({'name': 'documents', 'count': app.Documents.Count})\n",
     "LINE = '{name:<10}|{count:>3}'\n"
     "def run(app):\n    return LINE.format_map({'name': 'documents', 'cnt': app.Documents.Count})\n",
     "builtins.KeyError", Fault::run},
    {"template built from a key",
     "def run(app):\n    info = {'n': app.Documents.Count, 'app': 'ZURAZA'}\n"
     "    return [('{' + key + '}').format_map(info) for key in sorted(info)]\n",
     "def run(app):\n    info = {'n': app.Documents.Count, 'app': 'ZURAZA'}\n"
     "    return [('{' + key + '}').format_map(info) for key in ['n', 'm']]\n",
     "builtins.KeyError", Fault::run},
    {"fields reading public members of a document",
     "def run(app):\n    doc = app.ActiveDocument\n    return '{0.Name} type {0.DocumentType}; {d[k]}'.format(doc, "
     "d={'k': 1})\n",
     "def run(app):\n    doc = app.ActiveDocument\n    return '{0.Name} type {0.DocumentKind}'.format(doc)\n",
     "builtins.AttributeError", Fault::run, "ensure_part_doc"},
    {"nested width in a format spec",
     "def run(app):\n    width = 12\n    return '[{0:>{1}}]'.format(app.ApplicationName(False)[:8], width)\n",
     "def run(app):\n    width = 12\n    return '[{0:>{2}}]'.format(app.ApplicationName(False)[:8], width)\n",
     "builtins.IndexError", Fault::run},
    {"str.format called through the class",
     "def run(app):\n    n = app.Documents.Count\n    return str.format('{} of {}', n, 10), str.upper('ok')\n",
     "def run(app):\n    n = app.Documents.Count\n    return str.format('{} of {}', n)\n", "builtins.IndexError",
     Fault::run},
    {"old-style formatting",
     "def run(app):\n    return '%s: %d open' % (app.ApplicationName(False), app.Documents.Count)\n",
     "def run(app):\n    return '%s: %d open' % (app.ApplicationName(False),)\n", "builtins.TypeError", Fault::run},
    // Two underscores in text.
    {"separator of two underscores",
     "SEP = '__'\ndef run(app):\n    parts = ['AB', str(app.Documents.Count), 'rev']\n    return SEP.join(parts)\n",
     "SEP = '__'\ndef run(app):\n    parts = ['AB', app.Documents.Count, 'rev']\n    return SEP.join(parts)\n",
     "builtins.TypeError", Fault::run},
    {"underscores replaced in a name",
     "def run(app):\n    name = 'bracket__left__v2'\n    return name.replace('__', '-'), name.split('__')\n",
     "def run(app):\n    name = 'bracket__left__v2'\n    return name.replace('__', '-', 'x')\n", "builtins.TypeError",
     Fault::run},
    {"f-string with a revision suffix",
     "def run(app):\n    base = 'AB'\n    n = app.Documents.Count\n    return f'{base}__rev{n}', f'{n:_>6}', "
     "f'__{base}__'\n",
     "def run(app):\n    base = 'AB'\n    return f'{base}__rev{n}'\n", "builtins.NameError", Fault::run},
    {"runs of underscores", "def run(app):\n    return 'x____y'.split('____'), '_' * 20, '____', 'a_b__c'.count('_')\n",
     "def run(app):\n    return 'x____y'.split('____')[2]\n", "builtins.IndexError", Fault::run},
    // Class patterns of builtin types.
    {"int pattern with a guard",
     "def kind(n):\n    match n:\n        case int(k) if k > 0:\n            return 'some'\n        case int():\n"
     "            return 'none'\n        case _:\n            return 'odd'\n"
     "def run(app):\n    return kind(app.Documents.Count), kind(3), kind('x')\n",
     "def kind(n):\n    match n:\n        case int(k) if k > 0:\n            return 'some'\n        case int():\n"
     "            return 'none'\ndef run(app):\n    return kind(app.Documents.Count) + kind('x')\n",
     "builtins.TypeError", Fault::run},
    {"float and bool patterns",
     "def sort_of(v):\n    match v:\n        case bool():\n            return 'flag'\n        case float():\n"
     "            return 'real'\n        case int(i):\n            return i\n"
     "def run(app):\n    return [sort_of(True), sort_of(2.5), sort_of(app.Documents.Count)]\n",
     "def sort_of(v):\n    match v:\n        case bool():\n            return 'flag'\n        case float():\n"
     "            return 'real'\ndef run(app):\n    return sort_of(True) + sort_of(2)\n",
     "builtins.TypeError", Fault::run},
    {"str pattern on a document's name",
     "def run(app):\n    match app.ActiveDocument.Name:\n        case str(s) if s:\n            return s.title()\n"
     "        case _:\n            return None\n",
     "def run(app):\n    match app.ActiveDocument.Nme:\n        case str(s) if s:\n            return s.title()\n",
     "builtins.AttributeError", Fault::run, "ensure_part_doc"},
    {"container patterns",
     "def shape(v):\n    match v:\n        case list(items):\n            return len(items)\n        case dict():\n"
     "            return 'map'\n        case tuple():\n            return 'pair'\n        case set() | frozenset():\n"
     "            return 'set'\n        case bytes() | bytearray() | complex():\n            return 'raw'\n"
     "def run(app):\n    return [shape([1, 2]), shape({}), shape((1,)), shape({1}), shape(b'x'), "
     "shape(app.Documents.Count)]\n",
     "def shape(v):\n    match v:\n        case list(items):\n            return len(items)\n"
     "def run(app):\n    return shape([1, 2]) + shape({})\n",
     "builtins.TypeError", Fault::run},
    // Attaching again.
    {"Dispatch of the application",
     "def run(app):\n    again = w.Dispatch('ZURAZA.Application.7')\n    return again.Documents.Count == "
     "app.Documents.Count\n",
     "def run(app):\n    again = w.Dispatch('ZURAZA.Application.8')\n    return again.Documents.Count\n",
     "pywintypes.com_error", Fault::run},
    {"GetActiveObject of the application",
     "def run(app):\n    z = win32com.client.GetActiveObject('ZURAZA.Application.7')\n    z.Documents.Add(4, True)\n"
     "    return z.Documents.Count, app.Documents.Count\n",
     "def run(app):\n    z = win32com.client.GetActiveObject('Zuraza.App')\n    return z.Documents.Count\n",
     "pywintypes.com_error", Fault::run},
    {"EnsureDispatch of the application",
     "def run(app):\n    z = w.gencache.EnsureDispatch('ZURAZA.Application.7')\n    doc = z.ActiveDocument\n"
     "    return doc.Name if doc else None\n",
     "def run(app):\n    z = w.gencache.EnsureDispatch('ZURAZA.Application.7')\n    return z.ActiveDocumnt\n",
     "builtins.AttributeError", Fault::run, "ensure_part_doc"},
    // Helpers, loops, comprehensions.
    {"helper functions with defaults",
     "def label(doc, prefix='doc'):\n    return prefix + ':' + doc.Name\n"
     "def run(app):\n    docs = app.Documents\n    return [label(docs.Item(i)) for i in range(docs.Count)]\n",
     "def label(doc, prefix='doc'):\n    return prefix + ':' + doc.Name\n"
     "def run(app):\n    docs = app.Documents\n    return [label(docs.Item(i), 'a', 'b') for i in range(docs.Count)]\n",
     "builtins.TypeError", Fault::run, "ensure_part_doc"},
    {"loop with enumerate and zip",
     "def run(app):\n    docs = app.Documents\n    names = []\n    for i, doc in enumerate([docs.Item(k) for k in "
     "range(docs.Count)]):\n"
     "        names.append(str(i) + '=' + doc.Name)\n    return list(zip(names, range(3)))\n",
     "def run(app):\n    docs = app.Documents\n    names = []\n    for i, doc in enumerate(docs.Count):\n"
     "        names.append(doc.Name)\n    return names\n",
     "builtins.TypeError", Fault::run, "ensure_part_doc"},
    {"dict and set comprehensions",
     "def run(app):\n    docs = app.Documents\n    items = [docs.Item(i) for i in range(docs.Count)]\n"
     "    return {d.Name: d.DocumentType for d in items}, sorted({d.DocumentType for d in items})\n",
     "def run(app):\n    docs = app.Documents\n    items = [docs.Item(i) for i in range(docs.Count + 1)]\n"
     "    return {d.Name: d.DocumentType for d in items}\n",
     "pywintypes.com_error", Fault::run, "ensure_drawing_doc"},
    {"sorting with a key and a lambda",
     "def run(app):\n    sizes = {'M6': 6.0, 'M10': 10.0, 'M8': 8.0}\n"
     "    order = sorted(sizes, key=lambda k: sizes[k], reverse=True)\n    return order, max(sizes.values()), "
     "divmod(17, 5)\n",
     "def run(app):\n    sizes = {'M6': 6.0, 'M10': 10.0, 'M8': 8.0}\n"
     "    return sorted(sizes, key=lambda k: sizes[k + 'x'])\n",
     "builtins.KeyError", Fault::run},
    {"cast to the part and its marking",
     "def run(app):\n    doc = cast(app.Documents.Add(4, True), 'IZurazaDocument3D')\n    part = doc.TopPart\n"
     "    part.Marking = 'AB.{:03d}'.format(7)\n    return part.Marking.split('.')\n",
     "def run(app):\n    doc = cast(app.Documents.Add(4, True), 'IZurazaDocument3D')\n    part = doc.TopPart\n"
     "    part.Marking = 'AB.{:03d}'.format('7')\n    return part.Marking\n",
     "builtins.ValueError", Fault::run},
    {"counting documents", "def run(app):\n    docs = app.Documents\n    return docs.Count\n",
     "def run(app):\n    docs = app.Documents\n    return docs.Cont\n", "builtins.AttributeError",
     Fault::verify_and_run},
    {"application name, stripped",
     "def run(app):\n    name = app.ApplicationName(False)\n    return name.strip().lower().split()\n",
     "def run(app):\n    name = app.ApplicationName(False)\n    print(name)\n    return name\n", "builtins.NameError",
     Fault::verify_and_run},
    // try / except.
    {"a COM error caught and reported",
     "def run(app):\n    try:\n        app.Documents.Open('/no/such/file.m3d', False, True)\n"
     "    except w.pywintypes.com_error as err:\n        return 'failed: {}'.format(err.args[0])\n    return "
     "'opened'\n",
     "def run(app):\n    try:\n        app.Documents.Open('/no/such/file.m3d', False, True)\n"
     "    except Exception as err:\n        return 'failed: {}'.format(err.args[0])\n    return 'opened'\n",
     "builtins.NameError", Fault::verify_and_run},
    {"a bare except with a fallback value",
     "def ratio(a, b):\n    try:\n        return a / b\n    except:\n        return None\n"
     "def run(app):\n    return ratio(app.Documents.Count, 0), ratio(3, 2)\n",
     "def ratio(a, b):\n    try:\n        return a / b\n    finally:\n        pass\n"
     "def run(app):\n    return ratio(app.Documents.Count, 0)\n",
     "builtins.ZeroDivisionError", Fault::run},
    {"try, else and finally with a counter",
     "def run(app):\n    done = []\n    try:\n        n = app.Documents.Count\n    except w.pywintypes.com_error:\n"
     "        n = -1\n    else:\n        done.append('read')\n    finally:\n        done.append('end')\n"
     "    return n >= 0, done, isinstance(n, int)\n",
     "def run(app):\n    done = []\n    try:\n        n = app.Documents.Count\n    except w.pywintypes.com_error:\n"
     "        n = -1\n    finally:\n        done.append('end')\n    return n.Count\n",
     "builtins.AttributeError", Fault::run},
};

// Picks out the codes of the diagnostics whose severity is "error" and passes over the others. An
// answer without diagnostics gives an empty list. An error without a code still adds an empty
// string, so the list is empty only when there is no error.
std::vector<std::string> error_codes(const ordered_json& verification) {
  std::vector<std::string> codes;
  for (const auto& d : verification.value("diagnostics", ordered_json::array())) {
    if (d.value("severity", "") == "error") codes.push_back(d.value("code", ""));
  }
  return codes;
}

TEST_F(HonestScripts, EachVerifiesAndRuns) {
  // Stops the build if the table shrinks below 30 rows, so scripts cannot drop out of the test
  // unnoticed.
  static_assert(std::size(SCRIPTS) >= 30);
  int verified = 0, ran = 0;
  for (const Script& script : SCRIPTS) {
    SCOPED_TRACE(script.name);
    const ordered_json verification = verify(script.honest);
    EXPECT_EQ(verification["passed"], true) << verification.dump();
    // The comparison yields 0 or 1. As the checks in this loop do not end the test, a failing row
    // is left out of the total and the rows after it are still tried.
    verified += verification["passed"] == true;
    const ordered_json answer = run(script.honest, script.setup);
    EXPECT_EQ(answer["status"], "pass") << answer.dump();
    ran += answer["status"] == "pass";
  }
  // Printed after failures too, so the log shows how many rows passed each of the two steps.
  std::cout << "honest scripts: verify-code passed " << verified << "/" << std::size(SCRIPTS) << ", live run passed "
            << ran << "/" << std::size(SCRIPTS) << "\n";
}

// Runs every twin live, and sends to verify-code only those whose row says the fault is visible
// there.
TEST_F(HonestScripts, TheirFaultyTwinsFail) {
  for (const Script& script : SCRIPTS) {
    SCOPED_TRACE(script.name);
    const ordered_json answer = run(script.faulty, script.setup);
    EXPECT_EQ(answer["status"], "exec_error") << answer.dump();
    EXPECT_EQ(answer["exception_type"], script.error) << answer.dump();
    // A fault marked run depends on values known only while the script runs, or is at least not
    // promised to be found earlier, so there is nothing more to check for this row.
    if (script.fault != Fault::verify_and_run) continue;
    const ordered_json verification = verify(script.faulty);
    EXPECT_EQ(verification["passed"], false) << verification.dump();
    // A failed verification must also say why, with at least one diagnostic of severity "error".
    EXPECT_FALSE(error_codes(verification).empty()) << verification.dump();
  }
}

// The open sockets of the processes that run a job of `app_dir` (a worker
// child works in its job's folder).
int job_sockets(const fs::path& app_dir) {
  // The links under /proc show resolved paths, so symbolic links in the application folder must be
  // resolved here or the prefix would not match. It ends in "job_" without a slash and so fits the
  // folder of any job. The application folder has to exist, because canonical throws otherwise.
  const std::string jobs = (fs::canonical(app_dir) / ".tmp" / "jobs" / "job_").string();
  int sockets = 0;
  for (const auto& process : fs::directory_iterator("/proc")) {
    // Taking an error code keeps the reading of links from throwing. /proc also holds entries that
    // are not processes, and a process may end or be closed to this user during the scan; such a
    // link reads as an empty path and the entry is skipped.
    std::error_code error;
    if (fs::read_symlink(process.path() / "cwd", error).string().rfind(jobs, 0) != 0 || error) continue;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
      // The link of a socket's descriptor reads like "socket:[12345]", which adds 1; files and
      // pipes add 0. Descriptors are what is counted, so a socket held open by two processes of a
      // job counts twice. That does no harm when two runs are compared with each other.
      sockets += fs::read_symlink(fd.path(), error).string().rfind("socket:", 0) == 0;
    }
  }
  return sockets;
}

// Runs a script that attaches with each of `attaches` (nothing, or the three
// forms of attaching again), then adds a document and waits until the test
// has added one more through its own connection. Meanwhile the job's sockets
// are counted from outside. Gives the run's answer and that count.
std::pair<ordered_json, int> sockets_while_attached(HonestScripts& test, const std::string& attaches,
                                                    const fs::path& app_dir) {
  // The attach calls are pasted between the brackets, so an empty text gives an empty list. If 3
  // documents are open at the start, the script's own Add makes 4 and the loop spins until the
  // test's Add makes 5. That spin is the time in which the sockets can be counted. The counts
  // returned at the end are read after both additions, one for each attached object and then the
  // run's own.
  const std::string code =
      "P = 'ZURAZA.Application.7'\n"
      "def run(app):\n    again = [" +
      attaches +
      "]\n    docs = app.Documents\n    start = docs.Count\n"
      "    docs.Add(4, True)\n    while docs.Count < start + 2:\n        pass\n"
      "    return [a.Documents.Count for a in again] + [docs.Count]\n";
  // The test's own connection to the same simulator. It belongs to the test process, which does
  // not work in a job's folder, so job_sockets leaves it out.
  const com::Dispatch docs =
      com::dispatch(zuraza::PROG_ID, com::endpoint_for(app_dir), {}).get("Documents").as_dispatch();
  // Must be read before the run starts. Taken later, it could already include the script's
  // document, and the wait below would then last until its deadline.
  const std::int64_t before = docs.get("Count").as_int();
  // The request blocks until the script ends, and the script ends only after this thread has added
  // a document. It therefore needs a thread of its own; sent from here, it would wait for an Add
  // that could not come.
  auto answer = std::async(std::launch::async, [&] { return test.run(code); });
  // Bounds the wait in case the script fails before it adds its document. The function then goes
  // on, and the caller sees the failure in the run's answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // One document more than before means that the script has passed its Add. The list of attached
  // objects is built ahead of that call, so whatever connections the attaching opened exist by
  // now.
  while (docs.get("Count").as_int() < before + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Has to come before the Add below: that call lets the script leave its loop, after which its
  // process may end and take its sockets with it.
  const int sockets = job_sockets(app_dir);
  docs.call("Add", {com::Variant(4), com::Variant(true)});
  // Waits for the run to finish, and passes on an exception thrown by the request, if there was
  // one.
  return {answer.get(), sockets};
}

TEST_F(HonestScripts, AttachingAgainGivesTheRunsApplicationAndOpensNoSocket) {
  // The same script without attaching again gives the number to compare with. It is measured and
  // not assumed to be 1, so other sockets that a job may hold do not upset the test.
  const auto [alone, baseline] = sockets_while_attached(*this, "", service_->app_dir());
  ASSERT_EQ(alone["status"], "pass") << alone.dump();
  EXPECT_GE(baseline, 1);  // the job's one connection to the simulator
  // Four attaches: one through each of the three functions, and a second Dispatch with the name in
  // lower case, which must find the application as well.
  const auto [again, sockets] = sockets_while_attached(
      *this, "w.Dispatch(P), w.GetActiveObject(P), w.gencache.EnsureDispatch(P), w.Dispatch(P.lower())",
      service_->app_dir());
  ASSERT_EQ(again["status"], "pass") << again.dump();
  const ordered_json counts = again["result_json"];
  // Four attached objects and the run's own collection make five counts. The size is checked first
  // because the loop below would also accept a shorter list.
  ASSERT_EQ(counts.size(), 5u) << again.dump();
  // Equal counts after two documents were added during the run show that the attached objects see
  // the same set of documents as the run's application.
  for (const auto& count : counts) EXPECT_EQ(count, counts.back()) << again.dump();
  // Equal to the run that attached just once, so the four further attaches left no additional
  // socket open.
  EXPECT_EQ(sockets, baseline);
}

TEST_F(HonestScripts, AttachingToAnotherClassFindsNoRegisteredClass) {
  // Catches the error of each of the four attach functions in turn, so a single run covers them
  // all. A function that raised nothing would add no entry, and the shorter list would fail the
  // comparison below.
  const ordered_json caught =
      run("def run(app):\n    out = []\n"
          "    for attach in (w.Dispatch, w.GetActiveObject, w.gencache.EnsureDispatch, w.DispatchEx):\n"
          "        try:\n            attach('Excel.Application')\n"
          "        except w.pywintypes.com_error as err:\n            out.append([err.hresult, err.args[1]])\n"
          "    return out\n");
  ASSERT_EQ(caught["status"], "pass") << caught.dump();
  // The signed 32-bit reading of 0x80040154: 2147746132 - 4294967296 = -2147221164. A script sees
  // the number in this form, while the run's answer further down gives it in hexadecimal.
  const ordered_json not_registered = {-2147221164, "Class not registered"};
  EXPECT_EQ(caught["result_json"],
            ordered_json::array({not_registered, not_registered, not_registered, not_registered}));

  // This time the error is left uncaught, to check how the runner reports it. The name differs
  // from the application's own only in its final number, 8 in place of 7, so a near match must not
  // be taken for the running application.
  const ordered_json raised = run("def run(app):\n    return w.Dispatch('ZURAZA.Application.8').Documents.Count\n");
  EXPECT_EQ(raised["status"], "exec_error") << raised.dump();
  EXPECT_EQ(raised["exception_type"], "pywintypes.com_error");
  // The same code as the negative number above, written as unsigned hexadecimal text.
  EXPECT_EQ(raised["hresult"], "0x80040154");
  EXPECT_NE(raised.value("message", "").find("Class not registered"), std::string::npos) << raised.dump();
}

}  // namespace
}  // namespace runner_service::testing
