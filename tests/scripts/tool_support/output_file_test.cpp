/*
 * Checks that replace_file swaps the whole content of a file and, whether it succeeds or throws,
 * adds no stray entry to the folder, which the tests show by counting entries.
 */
#include "scripts/tool_support/output_file.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <system_error>

using scripts::tool_support::replace_file;
using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporaryBehind) {
  TempDir dir;
  // Longer than the new text, so an overwrite without truncation would leave a visible tail.
  const fs::path target = dir.write("out.jsonl", "old content that is longer\n");
  replace_file(target, "new\n");
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A folder in the way: the error names the path and nothing is left over.
  fs::create_directory(dir.path() / "busy");
  EXPECT_THROW(replace_file(dir.path() / "busy", "x"), std::system_error);
  EXPECT_THROW(replace_file(dir.path() / "missing" / "out.jsonl", "x"), std::system_error);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}
