#include "serve/index/kb_file_check.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace serve::kb {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(KbFileProblem, NamesWhyAFileHoldsNothingToRead) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&, const fs::path&)> make;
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

}  // namespace
}  // namespace serve::kb
