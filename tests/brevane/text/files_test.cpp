// Reading a script file: only regular files within the limit, and never
// waiting on a FIFO.
#include "brevane/text/files.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

namespace brevane::text {
namespace {

TEST(ReadRegularFile, OnlyRegularFilesWithinTheLimit) {
  testing_support::TempDir tmp;
  const auto small = tmp.write("small.py", "def run(app):\n    return 1\n");
  const auto big = tmp.write("big.py", std::string(101, 'x'));
  const auto fifo = tmp.path() / "pipe";
  // No writer ever opens this FIFO, so a reader that opened it in blocking mode would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(small, 100), "def run(app):\n    return 1\n");
  // The limit is inclusive: 100 bytes pass with a limit of 100, and the 101 bytes of big.py do
  // not.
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
      // Reached only when nothing was thrown; an exception of another type passes the catch and
      // fails the test as well.
      ADD_FAILURE() << path;
    } catch (const FileRefused& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  EXPECT_THROW(read_regular_file(tmp.path() / "missing.py", 100), std::system_error);
}

TEST(LineChunks, PiecesOfWholeLinesThatJoinToTheFile) {
  testing_support::TempDir tmp;
  const std::string long_line(50, 'L');
  struct Case {
    std::string content;
    std::vector<std::string> pieces;  // with a piece size of 8 bytes
  };
  // The first 8 bytes of the third case are exactly "one\ntwo\n"; the next 8 would be "three\nfo",
  // so that piece ends after "three\n". A line longer than 8 bytes is not split: the 50 letters
  // make the piece grow, and only the y without a line end is left for the next one.
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a\nb\n"}},
      {"one\ntwo\nthree\nfour\n", {"one\ntwo\n", "three\n", "four\n"}},
      {"no end of line", {"no end of line"}},
      {long_line + "\nx\ny", {long_line + "\nx\n", "y"}},
      {"crlf\r\nrows\r\n", {"crlf\r\n", "rows\r\n"}},
  };
  for (const auto& c : cases) {
    LineChunks chunks(tmp.write("rows.txt", c.content), 8);
    std::vector<std::string> pieces;
    while (auto piece = chunks.next()) pieces.emplace_back(*piece);
    EXPECT_EQ(pieces, c.pieces) << c.content;
    // Once the end is reached, a further call still gives nothing instead of starting over.
    EXPECT_FALSE(chunks.next());
  }
  EXPECT_THROW(LineChunks(tmp.path() / "missing.txt", 8), std::system_error);
  // Linux lets a directory be opened for reading, so the error comes with the first read and not
  // from the constructor.
  LineChunks folder(tmp.path(), 8);
  EXPECT_THROW(folder.next(), std::system_error);
}

}  // namespace
}  // namespace brevane::text
