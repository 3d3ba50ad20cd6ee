/*
 * Runs small Python scripts through check_sandbox_builtins and compares the returned JSON records
 * with exact expectations. The helpers found and names cut those records down to position and
 * name, so a table of scripts stays readable. The tests fix which reads are findings, which
 * bindings silence them and what a caller's whitelist changes. The last two pass records, some
 * built by hand, to sandbox_feedback_text, which gives one text or nothing.
 */
#include "serve/compiler/sandbox_check.h"

#include <gtest/gtest.h>

using nlohmann::ordered_json;
using serve::sandbox_check::check_sandbox_builtins;
using serve::sandbox_check::NameSet;
using serve::sandbox_check::sandbox_feedback_text;

namespace {

// (name, line, col) of every finding, in order.
std::vector<std::tuple<std::string, int, int>> found(const std::string& code,
                                                     const std::optional<NameSet>& safe = std::nullopt) {
  std::vector<std::tuple<std::string, int, int>> out;
  for (const auto& d : check_sandbox_builtins(code, safe)) {
    out.emplace_back(d["name"].get<std::string>(), d["line"].get<int>(), d["col"].get<int>());
  }
  return out;
}

// Leaves safe at nullopt, which selects the default whitelist; an explicit empty set means
// something else, as the whitelist test below shows.
std::vector<std::string> names(const std::string& code) {
  std::vector<std::string> out;
  for (const auto& [name, line, col] : found(code)) out.push_back(name);
  return out;
}

using Found = std::vector<std::tuple<std::string, int, int>>;
using Names = std::vector<std::string>;

}  // namespace

TEST(SandboxCheck, ReportsPrintWithItsPositionAndExactRecord) {
  auto diags = check_sandbox_builtins("def run(app):\n    print(app.Name)\n");
  ASSERT_EQ(diags.size(), 1u);
  // Comparing the dump also fixes the key order, because ordered_json keeps insertion order. Lines
  // count from 1 and columns from 0: print follows four spaces on the second line, hence 2 and 4.
  EXPECT_EQ(diags[0].dump(),
            R"({"code":"SANDBOX_BUILTIN","severity":"error","name":"print",)"
            R"("message":"builtin 'print' is not in the runner sandbox whitelist and will raise )"
            R"(NameError at runtime. Use a whitelisted alternative or inline the logic without )"
            R"(print.","line":2,"col":4})");
}

TEST(SandboxCheck, ReportsEveryReadInBreadthFirstOrder) {
  // open sits higher in the tree than print, so it comes first.
  EXPECT_EQ(found("def run(app):\n"
                  "    if app:\n"
                  "        print(dir(app))\n"
                  "    open('f')\n"
                  "    dir(app)\n"),
            (Found{{"open", 4, 4}, {"dir", 5, 4}, {"print", 3, 8}, {"dir", 3, 14}}));
  // Columns count UTF-8 bytes.
  EXPECT_EQ(found("x = '\u00e9'; vars()"), (Found{{"vars", 1, 10}}));
}

TEST(SandboxCheck, ReportsOnlyBuiltinsOutsideTheWhitelist) {
  EXPECT_EQ(names("try:\n    pass\nexcept Exception:\n    raise ValueError(__import__)\n"),
            (Names{"Exception", "ValueError", "__import__"}));
  EXPECT_EQ(names("def run(app):\n    exit(help)\n"), (Names{"exit", "help"}));
  // Whitelisted builtins, keyword-like names, constants and non-builtins.
  EXPECT_EQ(names("def run(app):\n"
                  "    xs = sorted(zip(range(len(app)), map(str, filter(None, [1]))))\n"
                  "    ok = getattr(app, 'A') and hasattr(app, 'B') and isinstance(app, type(app))\n"
                  "    return __name__, __doc__, True, False, None, unknown_name, app\n"),
            Names{});
  // Decorators, defaults, annotations and f-strings are ordinary reads.
  EXPECT_EQ(names("@staticmethod\ndef f(a=id, b: object = 1):\n    return f'{input}'\n"),
            (Names{"staticmethod", "id", "object", "input"}));
}

TEST(SandboxCheck, NamesTheScriptBindsAnywhereAreNeverReported) {
  // Bindings count for the whole script, whatever their scope or order: dir = 1 inside b silences
  // the call in a, and open is used before its def. A bare annotation, an augmented assignment and
  // a comprehension target bind too, and import vars.sub binds its first part, vars.
  const std::vector<std::string> scripts = {
      "open('x')\ndef open(p): pass\n",
      "class print: pass\ndef run(app):\n    print()\n",
      "def a():\n    return dir()\ndef b():\n    dir = 1\n",
      "from builtins import eval\neval('1')\n",
      "def run(app, input):\n    return input\n",
      "def f(a, /, *vars, id=1, **globals): return vars, id, globals\n",
      "async def f(iter2, *, compile=0): return compile\n",
      "g = lambda locals: locals\n",
      "for setattr in x: setattr\nasync def h():\n    async with x as (a, *super): super\n",
      "with x as [exec, obj]: exec\n",
      "memoryview: int\nmemoryview\ny = 0\ny += slice\nslice += 1\n",
      "a, (b, *[property]) = t\nproperty\n",
      "[exit for exit in x]\n{quit for quit in x}\n{help: 1 for help in x}\n(max for breakpoint in x)\nbreakpoint\n",
      "import vars.sub\nvars\nimport os as open\nopen\n",
  };
  for (const auto& script : scripts) {
    EXPECT_EQ(names(script), Names{}) << script;
  }
}

TEST(SandboxCheck, OtherBindingFormsDoNotHideBuiltins) {
  // Up to the async for, each script reads the builtin once and the binding beside it does not
  // silence that read. The table above differs in close cases: a plain for target and an async
  // with target do silence.
  EXPECT_EQ(names("from os import *\nopen('f')\n"), (Names{"open"}));
  EXPECT_EQ(names("if (open := 1): open()\n"), (Names{"open"}));
  EXPECT_EQ(names("try: pass\nexcept E as print: print\n"), (Names{"print"}));
  EXPECT_EQ(names("def f():\n    global dir\n    dir\n"), (Names{"dir"}));
  EXPECT_EQ(names("async def f():\n    async for input in x: input\n"), (Names{"input"}));
  // Attributes, keyword arguments and stores are no reads of a name.
  EXPECT_EQ(names("def run(app):\n    app.print(print=1)\n    app.dir = 2\n    del x.open\n"), Names{});
}

TEST(SandboxCheck, WhitelistAndUnparsableScripts) {
  EXPECT_TRUE(check_sandbox_builtins("def run(app)\n    print(1)\n").empty());
  // The type statement is handled like a syntax error: no findings, although print is called.
  EXPECT_TRUE(check_sandbox_builtins("type T = int\nprint(1)\n").empty());
  // An explicit empty set switches the check off instead of forbidding everything. With only print
  // in the set, dir is still reported, at column 6 just after the bracket.
  EXPECT_TRUE(check_sandbox_builtins("print(1)\n", NameSet{}).empty());
  EXPECT_EQ(found("print(dir)\n", NameSet{"print"}), (Found{{"dir", 1, 6}}));
}

TEST(SandboxFeedback, ListsEachDisallowedNameOnceInOrder) {
  auto diags = check_sandbox_builtins("print(1)\ndir()\nprint(2)\n");
  ASSERT_EQ(diags.size(), 3u);
  // A record with another code must not reach the list, so zzz is absent below. The two print
  // findings become one name, and dir stands first although print is used first.
  diags.push_back({{"code", "CS1061"}, {"name", "zzz"}});
  EXPECT_EQ(sandbox_feedback_text(diags),
            "Your code uses Python builtins that the live ZURAZA runner does NOT expose (its "
            "sandbox restricts __builtins__). Each would raise NameError at runtime \u2014 fix them "
            "now to save a live run.\n"
            "Disallowed builtins used: dir, print\n"
            "Allowed builtins include: zip, sorted, reversed, map, filter, enumerate, getattr, "
            "hasattr, isinstance, len, range, list, dict, set, tuple, int, float, str, bool, abs, "
            "round, min, max, sum, type, callable, ...\n"
            "Do NOT use: print (corrupts the runner protocol), open, eval, exec, compile, globals, "
            "locals, vars, dir, __import__.\n"
            "If you need reflection, prefer getattr(obj, 'Name') over dir(obj)/vars(obj).");
}

TEST(SandboxFeedback, NothingWithoutSandboxRecordsAndNoFailureOnOddRecords) {
  EXPECT_EQ(sandbox_feedback_text({}), std::nullopt);
  EXPECT_EQ(sandbox_feedback_text({{{"code", "QI_UNVERIFIED"}}, {{"name", "print"}}, ordered_json(3)}),
            std::nullopt);
  // A sandbox record without a usable name still yields the block.
  auto text = sandbox_feedback_text({{{"code", "SANDBOX_BUILTIN"}},
                                     {{"code", "SANDBOX_BUILTIN"}, {"name", 5}},
                                     {{"code", "SANDBOX_BUILTIN"}, {"name", ""}, {"severity", "warning"}}});
  ASSERT_TRUE(text.has_value());
  // Missing, non-string and empty names are dropped, which leaves nothing between the label and
  // the line break.
  EXPECT_NE(text->find("\nDisallowed builtins used: \n"), std::string::npos);
}
