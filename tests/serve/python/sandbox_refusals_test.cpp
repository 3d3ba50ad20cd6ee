/*
 * Fixes which Python constructs sandbox_refusals reports for a script, under which kind, name and
 * position, and which ordinary code it leaves alone. A helper parses each script and flattens the
 * refusals into short strings, which the first two tests compare with tables. The last two call
 * the string and template checks directly, since those rules have many edge cases of their own.
 */
#include "serve/python/format_template.h"
#include "serve/python/refused_attributes.h"
#include "serve/python/sandbox_refusals.h"
#include "serve/python/script_parser.h"

#include <gtest/gtest.h>

using serve::python::parse_script;
using serve::python::refused_template_field;
using serve::python::RefusalKind;
using serve::python::sandbox_refusals;
using serve::python::SyntaxTree;

namespace {

// "A name line:col" (attribute), "M ..." (module), "B ..." (builtins) or "C ..." (class) of every refusal, in order.
std::vector<std::string> refused(const std::string& code) {
  auto parsed = parse_script(code);
  const auto* tree = std::get_if<SyntaxTree>(&parsed);
  if (!tree) return {"does not parse"};
  std::vector<std::string> out;
  for (const auto& r : sandbox_refusals(*tree)) {
    const char* kind = r.kind == RefusalKind::Class    ? "C "
                       : r.kind == RefusalKind::Module   ? "M "
                       : r.kind == RefusalKind::Builtins ? "B "
                                                         : "A ";
    out.push_back(std::string(kind) + r.name + " " +
                  std::to_string(r.line.value_or(0)) + ":" + std::to_string(r.col.value_or(0)));
  }
  return out;
}

using Found = std::vector<std::string>;

// One script and all the refusals it must produce; both a missing one and an extra one fail the
// comparison.
struct Case {
  const char* code;
  Found expected;
};

}  // namespace

TEST(SandboxRefusals, OrdinaryScriptsAreNotRefused) {
  // Each script holds near misses of refused constructs: type() with one plain argument, getattr
  // with an ordinary name, template fields without underscored names, assignments to properties of
  // the application, and patterns on builtin types with at most one positional part. Dotted names
  // such as w.pywintypes.error are fine as value patterns, without parentheses, though the same
  // name called as a class pattern is refused.
  const char* scripts[] = {
      "def run(app):\n    docs = app.Documents\n    return f'{docs.Count!r:>5} {app.Name}', type(docs) is int\n",
      "def run(app):\n    return '{0.Count} of {1[2]} {n!s:{w}}'.format(app, [1, 2, 3], n=1, w=3), '_x', '{{}}'\n",
      "def run(app):\n    match app.Count:\n        case 1 | 2:\n            return 'few'\n"
      "        case [a, *rest]:\n            return a\n        case {'k': v}:\n            return v\n"
      "        case w.pywintypes.error:\n            return None\n        case _:\n            return 0\n",
      "def run(app):\n    return getattr(app, 'Visible'), hasattr(app, 'Name'), '%(x)s' % {'x': 1}\n",
      "def run(app):\n    app.Visible = True\n    doc = app.ActiveDocument\n    doc.Name = w.CDispatch.X = 'a'\n"
      "    return w.pywintypes.com_error, [0 for app.Visible in [False]]\n",
      // Templates that are not written out at the call are checked when the call runs.
      "REPORT = 'Part {name}'\nT = {'p': '{0}'}\ndef run(app):\n    f = REPORT.format\n"
      "    return REPORT.format(**d), T['p'].format(1), LINE.format_map({}), str.format(t, 1), f()\n",
      // Underscores in text.
      "SEP = '__'\ndef run(app):\n    return SEP, n.replace('__', '-'), f'{b}__rev{n}', 'x____y'.split('____'),"
      " '______', '__rev', f'__init__{x}', '_ _x_ _'\n",
      // Class patterns of builtin types under their own names.
      "def run(app):\n    match app:\n        case int(n) if n > 0:\n            pass\n        case float() | bool():\n"
      "            pass\n        case str(s) | bytes(s) | bytearray(s) | complex(s):\n            pass\n"
      "        case list(_) | tuple() | dict() | set() | frozenset():\n            pass\n",
  };
  for (const char* script : scripts) EXPECT_EQ(refused(script), Found{}) << script;
}

// Lines count from 1 and columns from 0. An attribute is reported at its own name, so
// app.__class__ in "x = app.__class__" gives 1:8, just after the dot. A getattr or hasattr call is
// reported at the start of the call, a bad template at its string, and a class pattern at the
// start of the pattern, which is column 9 behind "    case ".
TEST(SandboxRefusals, RefusesEachConstructWhereItIs) {
  // Literals are judged by their value after escapes, so '\x5f\x5fglobals__' is reported as
  // __globals__. Template fields are also searched inside a format spec, as {1.tb_frame} in
  // '{0:{1.tb_frame}}'. A class pattern on a builtin type is refused once the script binds that
  // name anywhere, even as a parameter or in another pattern. type(type(0)) is refused because it
  // yields type itself, while the inner type(0) is not; three arguments, a starred argument or a
  // keyword are refused as well.
  const Case cases[] = {
      {"x = app.__class__\n", {"A __class__ 1:8"}},
      {"g.gi_frame.f_back\n", {"A f_back 1:11", "A gi_frame 1:2"}},
      {"n = '__glo' + 'bals__'\nm = '__globals__'\nf'{x}__class__{y}'\nf'__dict__'\n", {"A __globals__ 2:4"}},
      {"x = '\\x5f\\x5fglobals__'\n", {"A __globals__ 1:4"}},
      {"getattr(cast, '__globals__')\nhasattr(app, '_oleobj_')\ngetattr('', 'format')\n",
       {"A __globals__ 1:0", "A _oleobj_ 2:0", "A format 3:0"}},
      {"t.format(x)\nstr.format('{0._x}', x)\nstr.format_map(t, d)\nt.format += 1\n",
       {"A format 4:0", "A 0._x 2:11"}},
      {"'{0.__traceback__.tb_frame}'.format(e)\n", {"A 0.__traceback__.tb_frame 1:0"}},
      {"x = '{0:{1.tb_frame}}'.format(1, e)\n", {"A 1.tb_frame 1:4"}},
      {"'{0[!].__class__}'.format(d)\n'{k[_job]}'.format_map(d)\n'{_x}'.format(_x=1)\n",
       {"A 0[!].__class__ 1:0", "A k[_job] 2:0", "A _x 3:0"}},
      {"match o:\n    case C(v):\n        pass\n    case w.pywintypes.com_error():\n        pass\n",
       {"C C 2:9", "C w.pywintypes.com_error 4:9"}},
      {"match o:\n    case object(__class__=c):\n        pass\n", {"A __class__ 2:9", "C object 2:9"}},
      // A template method in a pattern is compared as the method itself, never called.
      {"match o:\n    case s.format:\n        pass\n    case {a.b.format_map: v, 'format': w}:\n        pass\n"
       "    case s.format.x | x.formats:\n        pass\n",
       {"A format 2:9", "A format_map 4:10", "A format 6:9"}},
      {"match o:\n    case int(a, b):\n        pass\n    case str(real=r):\n        pass\n"
       "    case bool(x as y):\n        pass\n    case builtins.int():\n        pass\n",
       {"C int 2:9", "C str 4:9", "C bool 6:9", "C builtins.int 8:9"}},
      // A builtin type's name that the script binds anywhere may name any class.
      {"int = C\nmatch o:\n    case int():\n        pass\n", {"C int 3:9"}},
      {"def f(str): pass\nmatch o:\n    case str(s):\n        pass\n", {"C str 3:9"}},
      {"match o:\n    case [float, dict]:\n        pass\n    case float() | dict():\n        pass\n",
       {"C float 4:9", "C dict 4:19"}},
      {"for list in x: pass\nimport tuple\nmatch o:\n    case list() | tuple():\n        pass\n",
       {"C list 4:9", "C tuple 4:18"}},
      {"w.isinstance = f\ndel win32com.client.gencache.X\nw.pywintypes.error += 1\nw.__doc__ = ''\n",
       {"M isinstance 1:2", "M X 2:29", "M error 3:13", "A __doc__ 4:2"}},
      {"__builtins__ = w\ndel __builtins__\nfor __builtins__ in x: pass\n(__builtins__ := w)\n"
       "def __builtins__(): pass\ntry: pass\nexcept E as __builtins__: pass\n"
       "match x:\n    case [__builtins__] | {**__builtins__} | [*__builtins__]: pass\nb = __builtins__['len']\n"
       "import __builtins__.x, y as __builtins__\nfrom m import __builtins__\nimport __builtins__x\n",
       {"B __builtins__ 5:0", "A __builtins__ 12:14", "B __builtins__ 1:0", "B __builtins__ 2:4",
        "B __builtins__ 3:4", "B __builtins__ 7:0", "B __builtins__ 11:7", "B __builtins__ 11:23",
        "B __builtins__ 12:14", "B __builtins__ 4:1", "B __builtins__ 10:4", "B __builtins__ 9:26",
        "B __builtins__ 9:10", "B __builtins__ 9:46"}},
      {"def f(__builtins__):\n    global __builtins__\n", {"B __builtins__ 2:4", "B __builtins__ 1:6"}},
      {"from m import __globals__ as g, x\nimport _m.__dict__ as d, os.path, _thread\nfrom . import gi_frame\n",
       {"A __globals__ 1:14", "A __dict__ 2:7", "A gi_frame 3:14"}},
      {"T = type(type(0))\nX = type('X', (), {})\ntype(*a)\ntype(o, k=1)\ntype(o)\n",
       {"C type 1:4", "C type 2:4", "C type 3:0", "C type 4:0"}},
  };
  // The order is not that of the source text: an outer node comes before what is nested in it. In
  // g.gi_frame.f_back the outer f_back at column 11 is therefore listed before gi_frame at column
  // 2, and a new table entry has to follow the same order.
  for (const Case& c : cases) EXPECT_EQ(refused(c.code), c.expected) << c.code;
}

TEST(SandboxRefusals, StringsAreRefusedOnlyWhereTheySpellASpecialName) {
  // Refused is a string that is, as a whole, an identifier wrapped in exactly two underscores on
  // each side. Letters outside ASCII count too: the last entry has the UTF-8 bytes of an accented
  // e in the middle.
  for (const char* text : {"__globals__", "__import__", "__build_class__", "__a__", "__x1__", "__\xc3\xa9__"}) {
    EXPECT_TRUE(serve::python::is_refused_string(text)) << text;
  }
  // Each of these misses one part of the rule: nothing between the underscores, underscores on one
  // side only or three on a side, or a middle that is no identifier because it starts with a digit
  // or holds a blank or a hyphen.
  for (const char* text : {"__", "____", "_____", "______", "x____y", "__rev", "rev__", "__ x__", "___x__", "__x___",
                           "__1x__", "_x_", "__-__", ""}) {
    EXPECT_FALSE(serve::python::is_refused_string(text)) << text;
  }
}

TEST(SandboxRefusals, TemplateFieldsAreReadAsStrFormatReadsThem) {
  // Indexes, conversions and a nested width field are all read, and none of the names in them is
  // refused.
  EXPECT_EQ(refused_template_field("{0.Count} {1[key]} {x!r:>{width}}"), std::nullopt);
  EXPECT_EQ(refused_template_field("{0.f_back"), "0.f_back");  // unterminated: still a lookup
  // A colon inside brackets belongs to the key and does not start the format spec, so the name
  // goes on to ._z. Ending the field at that colon would hide the underscored attribute.
  EXPECT_EQ(refused_template_field("{0[a:b]._z}"), "0[a:b]._z");
  // The outer pairs are escaped braces and the innermost pair is the field, so the reported name
  // is 0._z without any brace.
  EXPECT_EQ(refused_template_field("{{{0._z}}}"), "0._z");
  // Neither bracket nor brace is closed, yet the text up to the end is still checked, and an
  // underscored key counts like an attribute.
  EXPECT_EQ(refused_template_field("{0[__x"), "0[__x");
  // A literal brace is read as a field too: stricter, never looser.
  EXPECT_EQ(refused_template_field("{{_x}}"), "_x");
}
