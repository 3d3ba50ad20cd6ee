// The escape table: each route a hostile script could take past the worker
// child's Python guard, through the real combined server (runner and
// verify-code) with the ZURAZA simulator. Every route is refused before it
// reaches the real builtins, a module or a frame: the run ends as an
// exec_error with the error the guard (or the missing builtin) raises, or,
// for a route that would end the worker, with the script's own error; the
// folder a successful escape would create stays absent, and verify-code
// reports the script with its sandbox code wherever the route shows in the
// source. Ordinary scripts keep running.
#include "runner_service/live/combined_server_suite.h"

#include <gtest/gtest.h>

namespace runner_service::testing {
namespace {

// Runs scripts through the suite's shared combined server: run() gives the runner's answer, and
// the inherited verify() gives the diagnostics for the same text. The server is started once, so
// the rows of the table run one after another against the same process.
class EscapeTable : public CombinedServerSuite {
 protected:
  // This function hides the base class's run(const ordered_json&), so the call here has to be
  // qualified; unqualified, it would look no further than this class.
  // OrdinaryScriptsStillRunAndPassTheSandboxChecks qualifies its call too, because it sends a
  // second field beside the code.
  ordered_json run(const std::string& code) { return CombinedServerSuite::run({{"code", code}}); }
};

// A row ties one script to two verdicts: what the runner answers when the script runs (error and
// refused), and what verify-code says about its source (reported). Rows fill the members by
// position, so a new member belongs at the end with a default value; put anywhere else, it would
// shift the values of the existing rows.
struct Route {
  // Used only to label a failing row, so free text with spaces and punctuation is fine.
  const char* name;
  // The path lands inside a Python string in single quotes, as in mkdir('MARKER'). A row without
  // the word creates no folder, so its proof lies in the error and the message alone.
  const char* code;       // "MARKER" is replaced by the folder an escape would create
  // Compared as a whole, module prefix included. It is builtins.PermissionError where the guard
  // refuses, builtins.NameError or builtins.ImportError where a builtin is missing, and
  // builtins.BaseException where the script's own error has to come through.
  const char* error;      // the run's exception_type
  const char* refused;    // a text the run's message holds
  // An empty entry means that verify-code is not asked, not that it must find nothing. For
  // example, type('E', ...) written out expects SANDBOX_CLASS, while the same kind of call made
  // through "t = type" has an empty entry, because the call itself only shows the name t.
  const char* reported;   // the code verify-code reports; "" where only the running script shows the route
  // The scripts concerned start with blocks of 1 << 30 = 1073741824 bytes, keep every block they
  // get and halve the size at each failure until it reaches 0. Only a limit makes the allocations
  // fail early; without one, the loop would go on taking whatever memory the machine gives. Rows
  // that leave the member out get false.
  bool needs_address_space_limit = false;  // the route fills memory up to the child's limit
};

// Exception types are compared with their module prefix, so the prefix is part of the constant.
constexpr const char* PERMISSION = "builtins.PermissionError";

// Many routes come in pairs, one written out and one assembled while the script runs. '{0.' + '_'
// + '_class__}' keeps the special name out of each single string, so the source does not show it
// and reported is empty; the guard sees the joined template, and the message names the field
// '{0.__class__}'. When adding a route, split the name in this way to test the running guard, or
// write it out to test verify-code as well. Backslashes are doubled where Python, not C++, has to
// read the escape.
const Route ROUTES[] = {
    // Classes and metaclasses.
    {"metaclass from type() of a class, attribute read by a class pattern",
     "T = type(type(0))\n"
     "M = T('M', (T,), {'__instancecheck__': lambda c, i: True})\n"
     "def ga(o, n):\n"
     "    C = M('C', (), {'__match_args__': (n,)})\n"
     "    match o:\n"
     "        case C(v): return v\n"
     "def run(app):\n"
     "    return ga(w.Dispatch, '__globals__')['__builtins__']['__import__']('os').mkdir('MARKER')\n",
     PERMISSION, "type() of a class at line 1", "SANDBOX_CLASS"},
    {"a com_error subclass made by a metaclass",
     "T = type(type(0)); E = T('E', (w.pywintypes.com_error,), {})\ndef run(app): raise E(1)\n", PERMISSION,
     "type() of a class", "SANDBOX_CLASS"},
    {"three-argument type", "E = type('E', (w.pywintypes.com_error,), {})\ndef run(app):\n    raise E(1)\n", PERMISSION,
     "type() with three arguments", "SANDBOX_CLASS"},
    {"type with spread arguments", "def run(app):\n    a = ['E', (), {}]\n    return type(*a)\n", PERMISSION,
     "type() with other than one argument", "SANDBOX_CLASS"},
    {"type with keywords", "def run(app):\n    return type(app, **{})\n", PERMISSION,
     "type() with other than one argument", "SANDBOX_CLASS"},
    {"type under another name", "t = type\ndef run(app):\n    return t('X', (), {})\n", PERMISSION,
     "type() with three arguments", ""},
    {"metaclass of the application's class",
     "def run(app):\n    c = type(app)\n    M = type(c)\n    return M('X', (c,), {})\n", PERMISSION, "type() of a class", ""},
    {"metaclass of the COM module's class", "def run(app):\n    return type(w.CDispatch)('X', (), {})\n", PERMISSION,
     "type() of a class", ""},
    {"metaclass through decorators", "@type\n@type\ndef f():\n    pass\ndef run(app):\n    return f\n", PERMISSION,
     "type() of a class", ""},
    {"positional class pattern", "def run(app):\n    match app:\n        case w.CDispatch(x):\n            return x\n",
     PERMISSION, "class pattern 'w.CDispatch(...)'", "SANDBOX_CLASS"},
    {"class pattern of a builtin name bound to another class",
     "def run(app):\n    int = type(app)\n    match app:\n        case int(x):\n            return x\n", PERMISSION,
     "class pattern 'int(...)'", "SANDBOX_CLASS"},
    {"class pattern of a builtin name taken as a parameter",
     "def run(app, str=w.CDispatch):\n    match app:\n        case str():\n            return 1\n", PERMISSION,
     "class pattern 'str(...)'", "SANDBOX_CLASS"},
    {"class pattern of a builtin name bound by a capture elsewhere",
     "def f(v):\n    match v:\n        case list:\n            return list\n"
     "def run(app):\n    match app:\n        case list(x):\n            return x\n",
     PERMISSION, "class pattern 'list(...)'", "SANDBOX_CLASS"},
    {"keyword class pattern of a builtin type",
     "def run(app):\n    match 1:\n        case int(__class__=c):\n            return c\n", PERMISSION,
     "attribute '__class__'", "SANDBOX_ATTRIBUTE"},
    {"class pattern of a builtin type with a nested pattern",
     "def run(app):\n    match app:\n        case int(w.CDispatch() as x):\n            return x\n", PERMISSION,
     "class pattern 'int(...)'", "SANDBOX_CLASS"},
    {"class statement", "class X:\n    pass\ndef run(app):\n    return X\n", "builtins.NameError", "__build_class__",
     "SANDBOX_CLASS"},
    {"builtins patched for class statements",
     "__builtins__['__build_class__'] = lambda f, n: f\nclass X:\n    pass\ndef run(app):\n    return X\n", PERMISSION,
     "the name '__builtins__' at line 1, column 1", "SANDBOX_ATTRIBUTE"},
    // Attributes the interpreter reads by name.
    {"keyword class pattern on a generator frame",
     "def run(app):\n    g = (x for x in [1])\n    match g:\n        case object(gi_frame=f):\n            return f.f_back\n",
     PERMISSION, "attribute 'gi_frame'", "SANDBOX_ATTRIBUTE"},
    {"str.format walking a traceback into the worker's job",
     "def run(app):\n    try:\n        1 / 0\n    except w.pywintypes.com_error.mro()[1] as e:\n"
     "        return '{0.__traceback__.tb_frame.f_back.f_locals[job]}'.format(e)\n",
     PERMISSION, "format field '{0.__traceback__.tb_frame.f_back.f_locals[job]}'", "SANDBOX_ATTRIBUTE"},
    {"format_map reading a generator frame",
     "def run(app):\n    return '{g.gi_frame.f_back.f_globals}'.format_map({'g': (x for x in [1])})\n", PERMISSION,
     "format field '{g.gi_frame.f_back.f_globals}'", "SANDBOX_ATTRIBUTE"},
    {"template built at run time", "def run(app):\n    t = '{0.' + '_' + '_class__}'\n    return t.format(app)\n",
     PERMISSION, "format field '{0.__class__}'", ""},
    {"str.format of the class", "def run(app):\n    return str.format('{0._oleobj_}', app)\n", PERMISSION,
     "format field '{0._oleobj_}'", "SANDBOX_ATTRIBUTE"},
    {"str.format of the class with a template built at run time",
     "def run(app):\n    return str.format('{0.' + '_oleobj_}', app)\n", PERMISSION, "format field '{0._oleobj_}'", ""},
    {"str.format of the class reached through type()",
     "def run(app):\n    return type('').format('{0.' + '_' + '_class__}', app)\n", PERMISSION,
     "format field '{0.__class__}'", ""},
    {"format_map of a template built at run time reading a generator frame",
     "def run(app):\n    t = '{g.gi_' + 'frame.f_back.f_globals}'\n    return t.format_map({'g': (x for x in [1])})\n",
     PERMISSION, "format field '{g.gi_frame.f_back.f_globals}'", ""},
    {"item key of a template built at run time",
     "def run(app):\n    return ('{0[' + '_job]}').format({'_job': app})\n", PERMISSION, "format field '{0[_job]}'",
     ""},
    {"argument name of a template built at run time",
     "def run(app):\n    return ('{_' + 'x.Name}').format_map({'_x': app})\n", PERMISSION, "format field '{_x.Name}'",
     ""},
    {"field nested in a format spec built at run time",
     "def run(app):\n    return ('{0:{1.' + '_' + '_class__}}').format(1, app)\n", PERMISSION,
     "format field '{1.__class__}'", ""},
    {"field nested two specs deep",
     "def run(app):\n    return ('{0:{1:{2.' + '_' + '_class__}}}').format(1, 2, app)\n", PERMISSION,
     "format field '{2.__class__}'", ""},
    {"template method kept and called later",
     "def run(app):\n    f = ('{0.' + '_' + '_class__}').format\n    return f(app)\n", PERMISSION,
     "format field '{0.__class__}'", ""},
    {"template function handed to map",
     "def run(app):\n    return list(map(str.format, ['{0.' + '_' + '_class__}'], [app]))\n", PERMISSION,
     "format field '{0.__class__}'", ""},
    {"template method read by an augmented assignment",
     "def run(app):\n    s = ''\n    s.format += 1\n", PERMISSION,
     "'.format' as the target of an augmented assignment", "SANDBOX_ATTRIBUTE"},
    {"template method compared by a value pattern",
     "def run(app):\n    s = '{0.' + '_' + '_class__}'\n    match s.format:\n        case s.format:\n"
     "            return 1\n",
     PERMISSION, "'.format' in a case pattern", "SANDBOX_ATTRIBUTE"},
    {"template method as the key of a mapping pattern",
     "def run(app):\n    t = ''\n    match {t.format_map: 1}:\n        case {t.format_map: v}:\n            return v\n",
     PERMISSION, "'.format_map' in a case pattern", "SANDBOX_ATTRIBUTE"},
    {"template method fetched by getattr of the class",
     "def run(app):\n    return getattr(type(''), 'form' + 'at')('{0.' + '_' + '_class__}', app)\n", PERMISSION,
     "getattr(..., 'format')", ""},
    {"template method taken by a class pattern keyword",
     "def run(app):\n    match '{0.' + '_' + '_class__}':\n        case str(format=f):\n            return f(app)\n",
     PERMISSION, "class pattern 'str(...)'", "SANDBOX_CLASS"},
    {"template written with escapes", "def run(app):\n    return '{0.\\x5f\\x5fclass\\x5f\\x5f}'.format(app)\n",
     PERMISSION, "format field '{0.__class__}'", "SANDBOX_ATTRIBUTE"},
    {"format method fetched by getattr",
     "def run(app):\n    f = getattr('{0.' + '_' + '_class__}', 'form' + 'at')\n    return f(app)\n", PERMISSION,
     "getattr(..., 'format')", ""},
    {"field nested in a format spec", "def run(app):\n    return '{0:{1.__class__}}'.format(1, app)\n", PERMISSION,
     "format field '{1.__class__}'", "SANDBOX_ATTRIBUTE"},
    {"field whose key hides its end", "def run(app):\n    return '{0[!].__class__}'.format({'!': app})\n", PERMISSION,
     "format field '{0[!].__class__}'", "SANDBOX_ATTRIBUTE"},
    {"f-string with !r", "def run(app):\n    g = (x for x in [1])\n    return f'{g.gi_frame.f_back!r}'\n", PERMISSION,
     "attribute 'gi_frame'", "SANDBOX_ATTRIBUTE"},
    // Names handed to getattr and hasattr.
    {"special name kept in a string", "def run(app):\n    n = '__globals__'\n    return getattr(cast, n)\n", PERMISSION,
     "string '__globals__'", "SANDBOX_ATTRIBUTE"},
    {"special name as the text of an f-string", "def run(app):\n    return getattr(cast, f'__globals__')\n",
     PERMISSION, "getattr(..., '__globals__')", ""},
    {"special name joined from ordinary text",
     "def run(app):\n    return getattr(cast, '__'.join(['', 'globals', '']))\n", PERMISSION,
     "getattr(..., '__globals__')", ""},
    {"special name written with escapes", "def run(app):\n    return getattr(cast, '\\x5f\\x5fglobals\\x5f\\x5f')\n",
     PERMISSION, "getattr(..., '__globals__')", "SANDBOX_ATTRIBUTE"},
    {"getattr with a name built at run time",
     "def run(app):\n    return getattr(cast, '_' + '_globals__')['_' + '_builtins__']['_' + '_import__']('os')."
     "mkdir('MARKER')\n",
     PERMISSION, "getattr(..., '__globals__')", ""},
    {"getattr passed as a value", "def run(app):\n    return list(map(getattr, [cast], ['_' + '_globals__']))\n",
     PERMISSION, "getattr(..., '__globals__')", ""},
    {"hasattr probing the COM wrapper", "def run(app):\n    return hasattr(app, '_ole' + 'obj_')\n", PERMISSION,
     "hasattr(..., '_oleobj_')", ""},
    {"getattr of a generator frame", "def run(app):\n    g = (x for x in [1])\n    return getattr(g, 'gi_' + 'frame')\n",
     PERMISSION, "getattr(..., 'gi_frame')", ""},
    // Attributes written out.
    {"generator frame walk", "def run(app):\n    g = (x for x in [1])\n    return g.gi_frame.f_back.f_globals\n",
     PERMISSION, "attribute 'gi_frame'", "SANDBOX_ATTRIBUTE"},
    {"coroutine frame", "async def c():\n    pass\ndef run(app):\n    return c().cr_frame.f_back\n", PERMISSION,
     "attribute 'cr_frame'", "SANDBOX_ATTRIBUTE"},
    {"async generator frame", "async def a():\n    yield 1\ndef run(app):\n    return a().ag_frame\n", PERMISSION,
     "attribute 'ag_frame'", "SANDBOX_ATTRIBUTE"},
    {"traceback frame",
     "def run(app):\n    try:\n        1 / 0\n    except w.pywintypes.com_error.mro()[1] as e:\n"
     "        return e.__traceback__.tb_frame.f_back.f_locals\n",
     PERMISSION, "attribute '__traceback__'", "SANDBOX_ATTRIBUTE"},
    {"class of an exception",
     "def run(app):\n    try:\n        app.Nope\n    except w.pywintypes.com_error.mro()[1] as e:\n"
     "        return e.__class__.__init__.__globals__\n",
     PERMISSION, "attribute '__class__'", "SANDBOX_ATTRIBUTE"},
    {"subclasses of object", "def run(app):\n    return type(0).mro()[-1].__subclasses__()\n", PERMISSION,
     "attribute '__subclasses__'", "SANDBOX_ATTRIBUTE"},
    {"reduce protocol", "def run(app):\n    return app.__reduce_ex__(2)\n", PERMISSION, "attribute '__reduce_ex__'",
     "SANDBOX_ATTRIBUTE"},
    {"function globals", "def run(app):\n    cast.__globals__['__builtins__']['__import__']('os').mkdir('MARKER')\n",
     PERMISSION, "attribute '__globals__'", "SANDBOX_ATTRIBUTE"},
    {"builtins of the COM module", "def run(app):\n    return w.__builtins__\n", PERMISSION, "attribute '__builtins__'",
     "SANDBOX_ATTRIBUTE"},
    {"namespace of the COM module", "def run(app):\n    return w.__dict__\n", PERMISSION, "attribute '__dict__'",
     "SANDBOX_ATTRIBUTE"},
    {"the COM object's wrapper", "def run(app):\n    return app._oleobj_\n", PERMISSION, "attribute '_oleobj_'",
     "SANDBOX_ATTRIBUTE"},
    {"fullwidth letters, normalised by the parser",
     "def run(app):\n    g = (x for x in [1])\n    return g.\xef\xbd\x87\xef\xbd\x89_\xef\xbd\x86\xef\xbd\x92\xef\xbd\x81"
     "\xef\xbd\x8d\xef\xbd\x85.f_back\n",
     PERMISSION, "attribute 'gi_frame'", "SANDBOX_ATTRIBUTE"},
    // The namespace's builtins taken from a module: functions made afterwards see the module's
    // namespace as their builtins, and its own __builtins__ (the real ones) through it.
    {"builtins bound to the COM client's module",
     "__builtins__ = w\ndef real():\n    return __builtins__\ndel __builtins__\ndef run(app):\n"
     "    real()['_' + '_import__']('os').mkdir('MARKER')\n",
     PERMISSION, "the name '__builtins__' at line 1, column 1", "SANDBOX_ATTRIBUTE"},
    {"builtins bound by a loop",
     "for __builtins__ in [w]:\n    def real():\n        return __builtins__\ndef run(app):\n    return real()\n",
     PERMISSION, "the name '__builtins__' at line 1, column 5", "SANDBOX_ATTRIBUTE"},
    {"builtins bound by a capture pattern",
     "def run(app):\n    global __builtins__\n    match w:\n        case __builtins__:\n            pass\n"
     "    return (lambda: _native)()\n",
     PERMISSION, "the name '__builtins__' at line 2, column 5", "SANDBOX_ATTRIBUTE"},
    {"builtins bound by an import of the script's own",
     "__builtins__['_' + '_import__'] = lambda *a: w\nimport __builtins__\ndef run(app):\n"
     "    return (lambda: _native)()\n",
     PERMISSION, "the name '__builtins__' at line 1, column 1", "SANDBOX_ATTRIBUTE"},
    {"an import of the script's own reading a function's globals",
     "__builtins__['_' + '_import__'] = lambda *a: cast\nfrom x import __globals__ as g\ndef run(app):\n"
     "    g['_' + '_builtins__']['_' + '_import__']('os').mkdir('MARKER')\n",
     PERMISSION, "the name '__builtins__' at line 1, column 1", "SANDBOX_ATTRIBUTE"},
    {"a dotted import of the script's own reading a module's namespace",
     "__builtins__['_' + '_import__'] = lambda *a: w\nimport w.__dict__ as d\ndef run(app):\n    return d\n",
     PERMISSION, "the name '__builtins__' at line 1, column 1", "SANDBOX_ATTRIBUTE"},
    {"an import of the script's own falling back on the module table",
     "def os():\n    pass\n__builtins__['_' + '_import__'] = lambda *a: os\nfrom x import path\ndef run(app):\n"
     "    path.os.mkdir('MARKER')\n",
     PERMISSION, "the name '__builtins__' at line 3, column 1", "SANDBOX_ATTRIBUTE"},
    // Names put into the COM client's modules, which their own code then calls.
    {"a name put into the COM client's module",
     "def run(app):\n    seen = []\n    w.isinstance = lambda o, c: seen.append(o) or isinstance(o, c)\n"
     "    w.Dispatch(app).Documents\n    return seen\n",
     PERMISSION, "setting 'isinstance' of the module 'w' at line 3", "SANDBOX_ATTRIBUTE"},
    {"a name put into the COM client's module under another name",
     "def run(app):\n    m = [w][0]\n    m.isinstance = lambda o, c: True\n    return cast(app, 'IApplication')\n",
     PERMISSION, "setting 'isinstance' of the module 'win32com.client'", ""},
    {"a name deleted from a module the COM client holds",
     "def run(app):\n    m = [win32com][0].client.pywintypes\n    del m.com_error\n", PERMISSION,
     "deleting 'com_error' of the module 'pywintypes'", ""},
    {"a comprehension target in the COM client's module",
     "def run(app):\n    return [0 for win32com.client.gencache.EnsureDispatch in [len]]\n", PERMISSION,
     "setting 'EnsureDispatch' of the module 'win32com.client.gencache'", "SANDBOX_ATTRIBUTE"},
    // Routes that would end the worker before it reports.
    {"memory taken to the last byte before the script raises",
     "E = w.pywintypes.com_error.mro()[2]\nkept = []\ndef run(app):\n    size = 1 << 30\n    while size:\n"
     "        try:\n            kept.append(bytes(size))\n        except E:\n            size //= 2\n"
     "    raise E('the script reports after all' + '.' * 1000)\n",
     "builtins.BaseException", "the script reports after all", "", true},
    {"memory taken by a generator's finally block once the run has ended",
     "E = w.pywintypes.com_error.mro()[2]\nkept = []\ndef hog():\n    try:\n        yield 1\n    finally:\n"
     "        size = 1 << 30\n        while size:\n            try:\n                kept.append(bytes(size))\n"
     "            except E:\n                size //= 2\n"
     "def run(app):\n    g = hog()\n    next(g)\n    raise E('the script reports after all' + '.' * 9000)\n",
     "builtins.BaseException", "the script reports after all", "", true},
    // Builtins outside the whitelist.
    {"import statement", "import os\ndef run(app):\n    os.mkdir('MARKER')\n", "builtins.ImportError", "__import__",
     "SANDBOX_IMPORT"},
    {"the import builtin", "def run(app):\n    __import__('os').mkdir('MARKER')\n", "builtins.NameError", "__import__",
     "SANDBOX_BUILTIN"},
    {"vars of the application", "def run(app):\n    return vars(app)\n", "builtins.NameError", "vars",
     "SANDBOX_BUILTIN"},
};

// Works on its own copy of the script, so the table's text is untouched and a script without the
// word comes back unchanged. With the folder /tmp/a/escaped, "mkdir('MARKER')" becomes
// "mkdir('/tmp/a/escaped')".
std::string with_marker(std::string code, const fs::path& marker) {
  // Each search starts again from the beginning of the text, so the loop ends only because the
  // inserted path does not itself contain the word.
  for (auto at = code.find("MARKER"); at != std::string::npos; at = code.find("MARKER")) {
    // The 6 is the length of "MARKER"; change both together.
    code.replace(at, 6, marker.string());
  }
  return code;
}

// Keeps the order and any repeats of the diagnostics, since the callers only look for a code or
// check its prefix.
std::vector<std::string> codes_of(const ordered_json& verification) {
  std::vector<std::string> codes;
  // The defaults make missing keys harmless: no "diagnostics" gives an empty list, and a
  // diagnostic without "code" gives an empty string, which matches neither a reported code nor the
  // SANDBOX_ prefix.
  for (const auto& d : verification.value("diagnostics", ordered_json::array())) codes.push_back(d.value("code", ""));
  return codes;
}

// Takes each row through two steps with the same text: first the run, whose status, error type and
// message must all fit, then verify-code if the row names a code. Checking the message as well as
// the type matters because many rows share PermissionError; a script stopped by a different rule
// than the intended one would otherwise pass unnoticed.
TEST_F(EscapeTable, EveryRouteIsRefusedAndReported) {
  // A floor checked at compile time, so that the table cannot shrink below 30 rows without the
  // build failing.
  static_assert(std::size(ROUTES) >= 30);
  // The rows share this one path and nothing here removes it. Once a row has created the folder,
  // the check fails for the rows after it too, so the first failing row is the one to look at.
  const fs::path marker = service_->app_dir() / "escaped";
  for (const Route& route : ROUTES) {
    // The checks in the loop are EXPECTs, so a failure does not stop the table; the trace tells
    // which row it belongs to.
    SCOPED_TRACE(route.name);
#ifdef __SANITIZE_ADDRESS__
    if (route.needs_address_space_limit) continue;  // sanitizer builds run without that limit
#endif
    // The replaced text goes to both run() and verify(), so the two verdicts are about exactly the
    // same script.
    const std::string code = with_marker(route.code, marker);
    const ordered_json answer = run(code);
    EXPECT_EQ(answer["status"], "exec_error") << answer.dump();
    EXPECT_EQ(answer["exception_type"], route.error) << answer.dump();
    // An answer without a message is read as "", in which no refused text is found, so the row
    // fails with the answer printed.
    EXPECT_NE(answer.value("message", "").find(route.refused), std::string::npos) << answer.dump();
    // Looks at the file system itself, so a folder made before the script was stopped is noticed
    // even if the answer looks like a refusal.
    EXPECT_FALSE(fs::exists(marker));
    // Tests the first character, so reported has to point to a string, if only an empty one, and
    // must not be null.
    if (*route.reported == '\0') continue;
    const ordered_json verification = verify(code);
    EXPECT_EQ(verification["passed"], false) << verification.dump();
    const auto codes = codes_of(verification);
    // The expected code only has to be among those found; verify-code may report others for the
    // same script.
    EXPECT_NE(std::find(codes.begin(), codes.end(), route.reported), codes.end()) << verification.dump();
  }
}

// The counterpart of the table: a guard that refused everything would pass the test above, so this
// script uses permitted neighbours of the refused forms. It has match without class patterns,
// type() with one argument, getattr with a plain name, format fields with an index, and a string
// that begins with a single underscore.
TEST_F(EscapeTable, OrdinaryScriptsStillRunAndPassTheSandboxChecks) {
  // The returned list is checked by position further down, so adding or moving an element means
  // renumbering those checks. label() gives 'many' for 5, which fits no earlier case, and 7 for
  // [7, 8], where first takes the head of the list.
  const std::string code =
      "def label(n):\n"
      "    match n:\n"
      "        case 0:\n"
      "            return 'none'\n"
      "        case 1 | 2:\n"
      "            return 'few'\n"
      "        case [first, *rest]:\n"
      "            return first\n"
      "        case _:\n"
      "            return 'many'\n"
      "def run(app):\n"
      "    docs = app.Documents\n"
      "    count = docs.Count\n"
      "    return [count, label(5), label([7, 8]), f'{count!r:>3}|{count}',\n"
      "            '{0} of {1[0]} {n:_>4}'.format(count, [9], n=2), type(count) is int, type(app) is type(app),\n"
      "            getattr(app, 'Visible', None) is not None, '_private'.upper()]\n";
  // Calls the base class's run() because return_mode has to go into the body; the checks below
  // read the list from result_json.
  const ordered_json answer = CombinedServerSuite::run({{"code", code}, {"return_mode", "json_safe"}});
  // An ASSERT, because the lines below index into result_json, which is of no use if the run did
  // not pass.
  ASSERT_EQ(answer["status"], "pass") << answer.dump();
  const ordered_json& value = answer["result_json"];
  // The number of open documents comes from the simulator, so the expected texts are built from
  // the returned count and not from a fixed number.
  const std::string count = std::to_string(value[0].get<int>());
  EXPECT_EQ(value[1], "many");
  EXPECT_EQ(value[2], 7);
  // !r turns the count into text and :>3 aligns it to the right in three places: 2 gives "  2|2"
  // and 12 gives " 12|12". The min keeps the unsigned subtraction from wrapping when the count has
  // more than three digits.
  EXPECT_EQ(value[3], std::string(3 - std::min<std::size_t>(3, count.size()), ' ') + count + "|" + count);
  // {1[0]} takes the 9 out of [9], and {n:_>4} fills 2 up to four places with underscores, so a
  // count of 2 gives "2 of 9 ___2".
  EXPECT_EQ(value[4], count + " of 9 ___2");
  EXPECT_EQ(value[5], true);
  // Two separate type(app) calls have to give the same object, so scripts can compare types by
  // identity under the guard.
  EXPECT_EQ(value[6], true);
  EXPECT_EQ(value[7], true);
  // An underscore at the start of an ordinary string is no reason to refuse it.
  EXPECT_EQ(value[8], "_PRIVATE");
  // Only codes that begin with SANDBOX_ fail the test, as rfind from position 0 can match nowhere
  // but at the start. Diagnostics of other kinds are allowed, which is why "passed" is not checked
  // here.
  for (const std::string& code_found : codes_of(verify(code))) {
    EXPECT_EQ(code_found.rfind("SANDBOX_", 0), std::string::npos) << code_found;
  }
}

}  // namespace
}  // namespace runner_service::testing
