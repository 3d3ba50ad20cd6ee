// Reading a script file: only regular files within the limit, and never
// waiting on a FIFO.
#include "brevane/text/files.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <system_error>

namespace brevane::text {
namespace {

TEST(ReadRegularFile, OnlyRegularFilesWithinTheLimit) {
  testing_support::TempDir tmp;
  const auto small = tmp.write("small.py", "def run(app):\n    return 1\n");
  const auto big = tmp.write("big.py", std::string(101, 'x'));
  const auto fifo = tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(small, 100), "def run(app):\n    return 1\n");
  EXPECT_EQ(read_regular_file(tmp.write("exact.py", std::string(100, 'y')), 100).size(), 100u);
  const std::pair<std::filesystem::path, std::string> refused[] = {
      {"/dev/zero", "/dev/zero is not a regular file"},
      {fifo, fifo.string() + " is not a regular file"},
      {tmp.path(), tmp.path().string() + " is not a regular file"},
      {big, big.string() + " is larger than 100 bytes"},
  };
  for (const auto& [path, text] : refused) {
    try {
      read_regular_file(path, 100);
      ADD_FAILURE() << path;
    } catch (const FileRefused& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  EXPECT_THROW(read_regular_file(tmp.path() / "missing.py", 100), std::system_error);
}

}  // namespace
}  // namespace brevane::text
