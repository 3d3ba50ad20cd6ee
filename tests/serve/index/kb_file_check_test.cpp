/*
 * Checks two ways of judging a JSON-lines file: one names the reason it holds nothing to read, the
 * other reports the lines a reader would skip. Both tests are tables in which each case gets a
 * file of its own in a fresh temporary folder and its answer is compared with the expected one.
 * The second table also varies the rule, because readers differ in what they skip or tolerate.
 */
#include "serve/index/kb_file_check.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace serve::kb {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(KbFileProblem, NamesWhyAFileHoldsNothingToRead) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&, const fs::path&)> make;
    // No value means there is something to read; a blank line before the first row does not change
    // that.
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"rows", [](const TempDir& d, const fs::path&) { d.write("f.jsonl", "\n  {\"kind\": \"type\"}\n"); }, std::nullopt},
      {"missing", [](const TempDir&, const fs::path&) {}, "missing"},
      {"no bytes", [](const TempDir& d, const fs::path&) { d.write("f.jsonl", ""); }, "empty"},
      {"blank lines", [](const TempDir& d, const fs::path&) { d.write("f.jsonl", " \r\n\t\n\n"); }, "empty"},
      {"a folder", [](const TempDir&, const fs::path& p) { fs::create_directory(p); }, "a folder"},
      // Never waits for a writer.
      {"a FIFO", [](const TempDir&, const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"a link to itself", [](const TempDir&, const fs::path& p) { fs::create_symlink(p.filename(), p); },
       "unreadable: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "f.jsonl";
    c.make(dir, path);
    EXPECT_EQ(kb_file_problem(path), c.problem) << c.what;
  }
  TempDir dir;
  dir.write("plain", "x");
  EXPECT_EQ(kb_file_problem(dir.path() / "plain" / "f.jsonl"), "missing");  // a file where its folder should be
}

// The lines each reader rule skips, the way the reader itself skips them.
TEST(JsonLinesDamage, CountsTheLinesAReaderSkips) {
  // Two objects and two blank lines, one of them only spaces, with one CRLF ending. None of this
  // counts as damage, so a case's result comes from what it adds.
  const std::string rows = "{\"a\": 1}\r\n\n  \n{\"b\": [1, {\"c\": 2}]}\n";
  struct Case {
    const char* what;
    std::string text;
    JsonLinesRule rule;
    JsonLinesDamage damage;
  };
  // The same bytes can give different answers under different rules. The stray byte marks the file
  // as not UTF-8, with no line counted, when the rule needs UTF-8, but costs one skipped line when
  // it does not. The malformed case counts 2: the row with the trailing comma and the array.
  const std::vector<Case> cases = {
      {"whole rows", rows, {}, {}},
      {"cut mid-line", rows + "{\"d\": \"hal", {}, {.skipped_lines = 1}},
      {"one malformed line", "{\"a\": 1,}\n" + rows + "[1, 2]\n", {}, {.skipped_lines = 2}},
      {"non-objects fail such a reader instead", rows + "[1, 2]\n\"text\"\n", {.skips_non_objects = false}, {}},
      {"a byte-order mark", "\xEF\xBB\xBF" + rows, {}, {.skipped_lines = 1}},
      {"a byte-order mark dropped", "\xEF\xBB\xBF" + rows, {.drops_byte_order_mark = true}, {}},
      {"not UTF-8", rows + "{\"e\": \"caf\xE9\"}\n", {}, {.not_utf8 = true}},
      {"not UTF-8 in one line", rows + "{\"e\": \"caf\xE9\"}\n", {.needs_utf8 = false}, {.skipped_lines = 1}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto damage = json_lines_damage(dir.write("f.jsonl", c.text), c.rule);
    EXPECT_EQ(damage.skipped_lines, c.damage.skipped_lines) << c.what;
    EXPECT_EQ(damage.not_utf8, c.damage.not_utf8) << c.what;
  }
  TempDir dir;
  // A file that is absent throws, so it cannot be mistaken for one without damage.
  EXPECT_THROW(json_lines_damage(dir.path() / "absent.jsonl", {}), std::system_error);
}

}  // namespace
}  // namespace serve::kb
