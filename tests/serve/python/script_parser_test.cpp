/*
 * Checks the C++ syntax tree that parse_script() returns against Python's own ast module. Both
 * sides are reduced to JSON of one shape: mirror_node() and mirror_field() walk the C++ tree, the
 * embedded Python script walks the tree from ast.parse, and a single comparison then covers types,
 * positions and fields. parsed() and failed() unwrap the two possible outcomes of a parse for the
 * remaining tests, which pin constant values, field access, columns, failure details, deep nesting
 * and use from several threads. Code that handles Python objects directly does so while a GilLock
 * is alive.
 */
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "serve/python/interpreter.h"
#include "serve/python/script_parser.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace py = pybind11;
using nlohmann::json;
using serve::python::breadth_first;
using serve::python::parse_script;
using serve::python::ParseFailure;
using serve::python::PyConstant;
using serve::python::PyField;
using serve::python::PyNode;
using serve::python::SyntaxTree;

namespace {

// The same picture of a tree drawn from Python's own objects, to hold the
// mirror against.
constexpr const char* kPythonDump = R"(
import ast, json
def _brevane_value(v, literal):
    if literal:
        return {"repr": repr(v), "str": str(v), "type": type(v).__name__}
    if v is None:
        return None
    if isinstance(v, ast.AST):
        return _brevane_node(v)
    if isinstance(v, list):
        return [_brevane_value(x, False) for x in v]
    if isinstance(v, str):
        return {"text": v}
    return {"int": v}
def _brevane_node(n):
    literal = type(n).__name__ in ("Constant", "MatchSingleton")
    return {"type": type(n).__name__,
            "pos": [getattr(n, a, None) for a in ("lineno", "col_offset", "end_lineno", "end_col_offset")],
            "fields": [[f, _brevane_value(getattr(n, f, None), literal and f == "value")] for f in n._fields]}
def brevane_dump(src):
    tree = ast.parse(src)
    walk = [[type(n).__name__, getattr(n, "lineno", None), getattr(n, "col_offset", None)] for n in ast.walk(tree)]
    return json.dumps({"tree": _brevane_node(tree), "walk": walk})
)";

// An empty optional becomes JSON null, the same as the None that the Python dump gives for a node
// without a position, such as Module.
json opt(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }

// Declared ahead because mirror_field() and mirror_node() call each other.
json mirror_node(const PyNode& n);

// Gives each kind of field the JSON shape that _brevane_value gives the matching Python value. A
// change to one side needs the same change on the other, or every tree with such a field compares
// unequal.
json mirror_field(const PyField& f) {
  switch (f.kind) {
    case PyField::Kind::Null: return nullptr;
    case PyField::Kind::Node: return mirror_node(*f.nodes.front());
    case PyField::Kind::NodeList: {
      json list = json::array();
      // An entry may be null: the keys of {**base, 'k': 1} are None and a Constant, and the gap
      // must stay in place so that keys and values still pair up by position.
      for (const PyNode* item : f.nodes) list.push_back(item ? mirror_node(*item) : json(nullptr));
      return list;
    }
    case PyField::Kind::Text: return {{"text", f.texts.front()}};
    case PyField::Kind::TextList: {
      json list = json::array();
      for (const auto& t : f.texts) list.push_back({{"text", t}});
      return list;
    }
    case PyField::Kind::Integer: return {{"int", f.integer}};
    case PyField::Kind::Constant:
      // repr, str and type name are compared instead of a JSON number, so 1e16, 1j, b'x' and an
      // integer of any size keep a form that JSON can hold exactly.
      return {{"repr", f.constant.repr}, {"str", f.constant.text}, {"type", f.constant.type_name}};
  }
  // Reached only for a kind outside the cases above. The string matches no shape from the Python
  // side, so the comparison would fail.
  return "unreachable";
}

json mirror_node(const PyNode& n) {
  // Must start as an array: a default json is null, and a node without fields, such as Pass, would
  // then differ from Python's empty list.
  json fields = json::array();
  for (const PyField& f : n.fields) fields.push_back({f.name, mirror_field(f)});
  return {{"type", n.type},
          {"pos", {opt(n.lineno), opt(n.col_offset), opt(n.end_lineno), opt(n.end_col_offset)}},
          {"fields", fields}};
}

// Runs the dump function in a fresh scope and carries the result over as JSON text, so no Python
// object leaves this function. The lock is declared before the dict and therefore released after
// it, since dropping the dict's references also needs the GIL.
json python_dump(const std::string& source) {
  serve::python::GilLock gil;
  py::dict scope;
  py::exec(kPythonDump, scope);
  return json::parse(scope["brevane_dump"](source).cast<std::string>());
}

// For sources that must parse. ADD_FAILURE only records the parser's message; the std::get after
// it then throws on a failure, which ends the test before it can use a tree that does not exist.
SyntaxTree parsed(const std::string& source) {
  auto result = parse_script(source);
  if (auto* failure = std::get_if<ParseFailure>(&result)) {
    ADD_FAILURE() << "does not parse: " << failure->message;
  }
  return std::get<SyntaxTree>(std::move(result));
}

// The counterpart of parsed(): std::get throws if the source did parse. The message shows 40
// characters at most, as some sources here run to 200,001.
ParseFailure failed(const std::string& source) {
  auto result = parse_script(source);
  EXPECT_TRUE(std::holds_alternative<ParseFailure>(result)) << source.substr(0, 40);
  return std::get<ParseFailure>(result);
}

// The first node of the walk with that type.
const PyNode& first(const SyntaxTree& tree, std::string_view type) {
  // Breadth first, so the shallowest match wins and, on one level, the earliest. The result refers
  // to a node reached through the tree, so callers keep the tree alive while they use it.
  for (const PyNode* n : breadth_first(tree.root())) {
    if (n->is(type)) return *n;
  }
  // A reference cannot be null, so a missing node throws and fails the test.
  throw std::runtime_error("no node " + std::string(type));
}

}  // namespace

TEST(ScriptParser, MirrorsPythonTreesAndWalkOrder) {
  const std::vector<std::string> scripts = {
      "import os.path as p, sys\nfrom .. import x as y, z\nfrom m import *\n",
      "def run(app, /, b=1, *args, c: int = 2, **kw) -> None:\n"
      "    \"\"\"doc\"\"\"\n    doc = app.ActiveDocument\n    if doc is None:\n        return None\n"
      "    elif doc.Name != 'x':\n        pass\n    else:\n        doc.Close(True)\n"
      "    return cast(doc, 'IZurazaDocument3D').Visible\n",
      "@deco(1)\nclass C(B, metaclass=M):\n    x: int\n    async def f(self):\n"
      "        async with a as (b, *c):\n            async for i in g: await i\n",
      "d = {**base, 'k': [1, 2.5, 1e16, 10**3, -4, 1j, b'x', ..., None, True]}\n"
      "s = {i for i in range(3) if i}\ng = (x async for x in y)\nf = lambda *a, k=0: a\n",
      "try:\n    x = f'{name!r:>{width}}'\nexcept (ValueError, KeyError) as e:\n    raise X from e\n"
      "finally:\n    del x\nglobal a, b\nwhile (n := next(it)) > 0 and not done: n += 1\n",
      "match cmd:\n    case [1, *rest] if rest: pass\n    case {'k': v, **kw}: pass\n"
      "    case Point(x=0, y=_) | None: pass\n    case True: pass\n",
      "x = \"\u00e9\u4e2d\"; y = 'a\\\\b\"c'\nprint(x[1:2, ::3], *y, sep='')\n",
      "",
  };
  // Tree equality says nothing about the order breadth_first() visits nodes in, so the walk is
  // compared with ast.walk on its own. The empty script still has one node, the Module, with null
  // positions.
  for (const auto& source : scripts) {
    SCOPED_TRACE(source);
    SyntaxTree tree = parsed(source);
    json expected = python_dump(source);
    EXPECT_EQ(mirror_node(tree.root()), expected["tree"]);
    json walk = json::array();
    for (const PyNode* n : breadth_first(tree.root())) {
      walk.push_back({n->type, opt(n->lineno), opt(n->col_offset)});
    }
    EXPECT_EQ(walk, expected["walk"]);
    // CPython shares one object among all uses of a context such as Load, but the walk lists every
    // appearance, and size() has to count them the same way.
    EXPECT_EQ(tree.size(), walk.size());
  }
}

TEST(ScriptParser, ConstantsCarryTheirPythonValues) {
  struct Case {
    std::string literal;
    PyConstant::Kind kind;
    std::optional<std::int64_t> integer;
    std::string text;
    std::string repr;
    std::string type_name;
  };
  using K = PyConstant::Kind;
  const std::vector<Case> cases = {
      {"7", K::Int, 7, "7", "7", "int"},
      {"0x10", K::Int, 16, "16", "16", "int"},
      {"123456789012345678901234567890", K::Int, std::nullopt, "123456789012345678901234567890",
       "123456789012345678901234567890", "int"},
      {"True", K::Bool, 1, "True", "True", "bool"},
      {"None", K::None, std::nullopt, "None", "None", "NoneType"},
      {"1e16", K::Float, std::nullopt, "1e+16", "1e+16", "float"},
      {"0.1", K::Float, std::nullopt, "0.1", "0.1", "float"},
      {"'a\\\\b\"'", K::Str, std::nullopt, "a\\b\"", "'a\\\\b\"'", "str"},
      {"'\u00e9'", K::Str, std::nullopt, "\u00e9", "'\u00e9'", "str"},
      // A lone surrogate has no strict UTF-8 form: its text is surrogate-escaped.
      {"'\\ud800'", K::Str, std::nullopt, "\xed\xa0\x80", "'\\ud800'", "str"},
      {"b'x'", K::Bytes, std::nullopt, "b'x'", "b'x'", "bytes"},
      {"2j", K::Complex, std::nullopt, "2j", "2j", "complex"},
      {"...", K::Ellipsis, std::nullopt, "Ellipsis", "Ellipsis", "ellipsis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // Each literal makes exactly one Constant node, so first() cannot pick up a different one.
    SyntaxTree tree = parsed("x = " + c.literal);
    const PyConstant* value = first(tree, "Constant").constant();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->kind, c.kind);
    // The 30-digit literal does not fit in 64 bits: its integer is empty while text and repr keep
    // every digit. True carries 1, as bool is an integer type in Python.
    EXPECT_EQ(value->integer, c.integer);
    EXPECT_EQ(value->text, c.text);
    EXPECT_EQ(value->repr, c.repr);
    EXPECT_EQ(value->type_name, c.type_name);
    // Follows the kind and not the integer field, so it holds for the 30-digit literal too. Code
    // that reads integer has to check it separately.
    EXPECT_EQ(value->is_integer(), c.kind == K::Int || c.kind == K::Bool);
  }
  // The temporary tree lives until the end of the full expression, so the pointer may be used here
  // but must not be stored.
  EXPECT_DOUBLE_EQ(first(parsed("x = 2.5"), "Constant").constant()->number, 2.5);
  EXPECT_FALSE(first(parsed("x = False"), "Constant").constant()->boolean);
}

TEST(ScriptParser, AccessorsReadFieldsByName) {
  SyntaxTree tree = parsed(
      "from .pkg import a as b\n"
      "global g, h\n"
      "def run(app):\n"
      "    return {**app, 'k': app.Name}\n");
  const PyNode& import = first(tree, "ImportFrom");
  EXPECT_EQ(import.text("module"), "pkg");
  // One leading dot gives level 1, and the dot is not part of the module text.
  EXPECT_EQ(import.integer("level"), 1);
  const PyNode* alias = import.list("names")[0];
  EXPECT_EQ(alias->text("name"), "a");
  EXPECT_EQ(alias->text("asname"), "b");
  // An import without "as" gives nullopt, not an empty string.
  EXPECT_EQ(first(parsed("import a"), "alias").text("asname"), std::nullopt);

  const PyNode& global = first(tree, "Global");
  ASSERT_EQ(global.texts("names").size(), 2u);
  EXPECT_EQ(global.texts("names")[1], "h");

  const PyNode& run = first(tree, "FunctionDef");
  EXPECT_EQ(run.text("name"), "run");
  EXPECT_EQ(run.lineno, 3);
  EXPECT_EQ(run.list("args").size(), 0u);  // a node field, not a list
  // The name "args" occurs on two levels: the function's single arguments node, and inside that
  // node the list of positional parameters.
  EXPECT_EQ(run.child("args")->list("args")[0]->text("arg"), "app");
  // A field that holds None gives no child; the next line shows that a name the node does not have
  // gives a null field.
  EXPECT_EQ(run.child("returns"), nullptr);
  EXPECT_EQ(run.field("nonexistent"), nullptr);

  const PyNode& dict = first(tree, "Dict");
  ASSERT_EQ(dict.list("keys").size(), 2u);
  EXPECT_EQ(dict.list("keys")[0], nullptr);  // the ** entry
  EXPECT_EQ(dict.list("keys")[1]->constant()->text, "k");
  // The three are the key 'k' and the two values, app and app.Name.
  EXPECT_EQ(dict.children.size(), 3u);       // None keys are no children

  const PyNode& attribute = first(tree, "Attribute");
  EXPECT_EQ(attribute.text("attr"), "Name");
  EXPECT_TRUE(attribute.child("ctx")->is("Load"));
  EXPECT_EQ(attribute.col_offset, 24);
  EXPECT_EQ(attribute.constant(), nullptr);
}

TEST(ScriptParser, ColumnsCountUtf8Bytes) {
  SyntaxTree tree = parsed("x = '\u00e9\u00e9'; y");
  // first() would return x, the earlier Name, so the wanted one is searched for by its id.
  const PyNode* y = nullptr;
  for (const PyNode* n : breadth_first(tree.root())) {
    if (n->is("Name") && n->text("id") == "y") y = n;
  }
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->col_offset, 12);  // 10 characters, 12 bytes
}

TEST(ScriptParser, ScriptsThatDoNotParseSayWhy) {
  struct Case {
    std::string source;
    std::string error_type;
    std::string message;
    std::optional<int> line;
    std::optional<int> column;
  };
  // Failure columns count characters from 1, while a node's col_offset counts bytes from 0. In the
  // row with the accented letter the bracket is the fifth character but the sixth byte, and 5 is
  // expected. A missing colon is reported one past the end: "def run(app)" has 12 characters, so
  // the column is 13.
  const std::vector<Case> cases = {
      {"def run(app)\n    pass\n", "SyntaxError", "expected ':'", 1, 13},
      {"x = 1\n  y = 2\n", "IndentationError", "unexpected indent", 2, 2},
      {"x = (1,\n", "SyntaxError", "'(' was never closed", 1, 5},
      {"\u00e9 = )", "SyntaxError", "unmatched ')'", 1, 5},
      // syntax that only newer interpreters accept
      {"type Vector = list[float]\n", "SyntaxError", "invalid syntax", 1, 6},
      {"def first[T](xs: list[T]) -> T: return xs[0]\n", "SyntaxError", "expected '('", 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    ParseFailure f = failed(c.source);
    EXPECT_EQ(f.error_type, c.error_type);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.line, c.line);
    EXPECT_EQ(f.column, c.column);
  }
  // The explicit length keeps the text after the NUL; without it the string would end at "a" and
  // parse.
  EXPECT_EQ(failed(std::string("a\0b", 3)).error_type, "ValueError");
  EXPECT_EQ(failed("x = '\xff'").error_type, "UnicodeDecodeError");
  std::string deep;
  // Addition groups to the left, so 1+1+1 is (1+1)+1 and each further plus sign nests the tree one
  // level deeper, here 100,000 levels.
  for (int i = 0; i < 100000; ++i) deep += "1+";
  EXPECT_EQ(failed(deep + "1").error_type, "RecursionError");
  EXPECT_EQ(failed(deep + "1").message, serve::python::TOO_DEEPLY_NESTED);
  // The parser's own stack overflow comes without any text.
  const ParseFailure minus = failed("x = " + std::string(8000, '-') + "1\n");
  EXPECT_EQ(minus.error_type, "MemoryError");
  EXPECT_EQ(minus.message, serve::python::TOO_DEEPLY_NESTED);
}

TEST(ScriptParser, DeepestTreesTheParserBuildsConvert) {
  std::string source;
  // A thousand plus signs give 1000 BinOp, 1000 Add and 1001 Constant nodes, with Module and Expr
  // 3003 in all.
  for (int i = 0; i < 1000; ++i) source += "1+";
  source += "1";
  SyntaxTree tree = parsed(source);
  EXPECT_EQ(breadth_first(tree.root()).size(), tree.size());
  // Taken after parsed() has returned, for the Python objects below. It comes before the dict so
  // that it outlives it.
  serve::python::GilLock gil;
  py::dict scope;
  scope["src"] = source;
  EXPECT_EQ(tree.size(), py::eval("len(list(__import__('ast').walk(__import__('ast').parse(src))))",
                                  scope).cast<std::size_t>());
}

TEST(ScriptParser, ParsesFromManyThreadsAtOnce) {
  const std::string source = "def run(app):\n    return app.ActiveDocument.Name\n";
  const json expected = mirror_node(parsed(source).root());
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own slot and nothing reallocates,
  // so no lock is needed.
  std::vector<json> results(8);
  for (std::size_t t = 0; t < results.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) results[t] = mirror_node(parsed(source).root());
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

// A thread that used the interpreter and ended leaves nothing behind that a
// later thread's error handling waits on.
TEST(ScriptParser, FailuresAfterAnotherThreadEndedAnswer) {
  // Joined at once, so this thread has fully ended before the next one starts.
  std::thread([] { parsed("def run(app):\n    return app.Visible\n"); }).join();
  std::thread([] {
    EXPECT_EQ(failed("def run(app):\n  return (").error_type, "SyntaxError");
    // The second failure on the same thread checks that the first left no state behind that blocks
    // or changes it.
    EXPECT_EQ(failed("def run(app):\n  return (").error_type, "SyntaxError");
  }).join();
  EXPECT_EQ(failed("x = )").message, "unmatched ')'");
}

TEST(ScriptParser, FailuresFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Thread 0 fails on even i and thread 1 on odd i, so good and bad parses can overlap. Over
        // 40 rounds each thread gets exactly 20 failures, whatever t is.
        const bool bad = (i + t) % 2 == 0;
        auto result = parse_script(bad ? "def run(app):\n  return (" : "x = 1\n");
        if (std::holds_alternative<ParseFailure>(result)) ++failures[t];
        // every thread also starts fresh ones that end at once
        if (i % 10 == 0) std::thread([] { failed("y = ]"); }).join();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : failures) EXPECT_EQ(count, 20);
}
