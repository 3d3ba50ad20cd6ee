/*
 * Checks which attributes, imports and class constructs check_sandbox_constructs reports, and
 * where it places them. One table pairs each script with its findings, flattened to short strings
 * by found. The remaining tests fix the key order of a record and the text that
 * sandbox_constructs_feedback_text builds from such records.
 */
#include "serve/compiler/sandbox_constructs.h"

#include <gtest/gtest.h>

using nlohmann::ordered_json;
using serve::sandbox_constructs::check_sandbox_constructs;
using serve::sandbox_constructs::sandbox_constructs_feedback_text;

namespace {

// "CODE name line:col" of every finding, in order.
std::vector<std::string> found(const std::string& code) {
  std::vector<std::string> out;
  for (const auto& d : check_sandbox_constructs(code)) {
    out.push_back(d["code"].get<std::string>() + " " + d["name"].get<std::string>() + " " +
                  std::to_string(d["line"].get<int>()) + ":" + std::to_string(d["col"].get<int>()));
  }
  return out;
}

using Found = std::vector<std::string>;

}  // namespace

TEST(SandboxConstructs, ReportsRefusedAttributesImportsAndClassesWhereTheyAre) {
  struct Case {
    const char* code;
    Found expected;
  };
  // An attribute is placed at its name, not at the start of the expression: in del app._cache the
  // name begins at column 12. Names inside strings count as well; a format field is placed at the
  // start of its string, and a getattr name at the call. One import statement gives one record
  // with its modules joined and aliases dropped. Calling type with one argument passes, as in
  // type(app), but type(type(0)) yields type itself and is reported.
  const Case cases[] = {
      {"def run(app):\n    return app.Name\n", {}},
      {"def run(app):\n    return (app\n        .__class__)\n", {"SANDBOX_ATTRIBUTE __class__ 3:9"}},
      {"def run(app):\n    del app._cache\n", {"SANDBOX_ATTRIBUTE _cache 2:12"}},
      {"def run(app):\n    return f'{app.__doc__}'\n", {"SANDBOX_ATTRIBUTE __doc__ 2:18"}},
      {"def run(app):\n    match app:\n        case object(__class__=c, Name=n):\n            return c\n",
       {"SANDBOX_ATTRIBUTE __class__ 3:13", "SANDBOX_CLASS object 3:13"}},
      {"def run(app):\n    return (lambda: (yield))().gi_frame.f_back\n",
       {"SANDBOX_ATTRIBUTE f_back 2:40", "SANDBOX_ATTRIBUTE gi_frame 2:31"}},
      {"import os.path, math as m\nfrom .. import x\n", {"SANDBOX_IMPORT os.path, math 1:0", "SANDBOX_IMPORT .. 2:0"}},
      {"from os import *\ndef run(app):\n    class Box(object):\n        pass\n",
       {"SANDBOX_IMPORT os 1:0", "SANDBOX_CLASS Box 3:4"}},
      {"def run(app):\n    return type('X', (), {}), type(app), getattr(cast, '__globals__'), hasattr(app, 'Name')\n",
       {"SANDBOX_CLASS type 2:11", "SANDBOX_ATTRIBUTE __globals__ 2:41"}},
      {"T = type(type(0))\ndef run(app):\n    match app:\n        case T(v):\n"
       "            return '{0.__traceback__}'.format(v), 'x'.join(['__globals__'])\n",
       {"SANDBOX_CLASS type 1:4", "SANDBOX_CLASS T 4:13", "SANDBOX_ATTRIBUTE 0.__traceback__ 5:19",
        "SANDBOX_ATTRIBUTE __globals__ 5:60"}},
      {"def run(app):\n    return '{0._x}'.format(app.__y), app\n",
       {"SANDBOX_ATTRIBUTE 0._x 2:11", "SANDBOX_ATTRIBUTE __y 2:31"}},
      {"def run(app):\n    return app.__globals__(\n", {}},  // does not parse: not this check's to report
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.code), c.expected) << c.code;
}

TEST(SandboxConstructs, RecordsHaveTheSandboxRecordShape) {
  const auto diags = check_sandbox_constructs("class Box:\n    pass\n");
  ASSERT_EQ(diags.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : diags[0].items()) keys.push_back(key);
  // These are the six keys, in the same order, that the exact builtin record in
  // sandbox_check_test.cpp has.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "severity", "name", "message", "line", "col"}));
  EXPECT_EQ(diags[0]["severity"], "error");
}

TEST(SandboxConstructs, FeedbackListsEachRecordAndIgnoresOthers) {
  EXPECT_EQ(sandbox_constructs_feedback_text({}), std::nullopt);
  EXPECT_EQ(sandbox_constructs_feedback_text({ordered_json{{"code", "SANDBOX_BUILTIN"}}, ordered_json(7)}), std::nullopt);
  const auto text = sandbox_constructs_feedback_text(check_sandbox_constructs("import math\nx = y._z\n"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Your code uses constructs that the live ZURAZA runner's sandbox refuses"));
  // Records count columns from 0 and the text counts from 1: _z starts at column 6 of its line and
  // is shown as column 7.
  EXPECT_NE(text->find("\n  - SANDBOX_IMPORT (line 1, column 1): import of 'math' cannot run"), std::string::npos);
  EXPECT_NE(text->find("\n  - SANDBOX_ATTRIBUTE (line 2, column 7): attribute '_z' is refused"), std::string::npos);
}
