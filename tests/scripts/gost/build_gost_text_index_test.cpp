// Runs the real build_gost_text_index executable as a child process.
#include "scripts/gost/build_gost_text_index.h"

#include "testing/temp_dir.h"

#include "brevane/text/digest.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace scripts::build_gost_text_index {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Outcome of one run. The status is -1 if the pipe could not be opened or the command did not end
// by a normal exit, so it cannot be mistaken for an exit code.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& arg) {
  std::string out = "'";
  // A single quote cannot stand inside a single-quoted shell word, so the word is closed, an
  // escaped quote added and the word opened again: it's becomes 'it'\''s'.
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Starts the tool through the shell with its standard error sent to a file.
ToolRun run_tool(const std::vector<std::string>& args, const TempDir& scratch) {
  // Each run in the same folder overwrites this file, so a result must carry its own copy of the
  // text.
  const fs::path err_file = scratch.path() / "stderr.txt";
  std::string command = quoted(BUILD_GOST_TEXT_INDEX_EXE);
  for (const auto& arg : args) command += " " + quoted(arg);
  command += " 2>" + quoted(err_file.string());
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  // Read to the end before pclose, or a child with much output could be cut off while writing.
  // Passing the length keeps zero bytes.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int raw = pclose(pipe);
  // pclose returns a wait status, not the exit code; on Linux an exit with 2 arrives as 512.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // Read only after pclose, when the child has ended and its error text is complete.
  run.err = read_file(err_file);
  return run;
}

// Eleven columns. Rows in the tests must have as many fields, hence their runs of commas for empty
// ones.
const std::string HEADER =
    "gost_id,node_key,title,series,group,status,validity_status,superseded_by,withdrawn_date,folder,html_file\n";

// Gives three chunks: the title, which stands before the first heading, and one for each h2
// section. The script text must not show up in any.
const std::string PAGE =
    "<html><head><title>ГОСТ 2.301-68</title><script>var hidden = 1;</script></head><body>"
    "<h2>1 Область применения</h2>"
    "<p>Стандарт определяет размеры листов, на которых выполняют чертежи и другие конструкторские документы.</p>"
    "<h2>2 Основные форматы</h2><p>Основные форматы получают делением пополам листа А0, "
    "площадь которого около одного квадратного метра.</p></body></html>";

TEST(BuildGostTextIndex, WritesSortedRecordsForEachPageAndPrintsTheSummary) {
  TempDir dir;
  // Two of the five rows are chunked, 3 + 3 = 6 records. The second row is marked not_found, the
  // third names a page that does not exist and the fourth names none; the run still succeeds.
  dir.write("inventory.csv", HEADER +
                                 "2.301-68,2.301,Форматы,ЕСКД,2.3,present,active,,,eskd,formats.html\n"
                                 "2.302-68,2.302,Масштабы,ЕСКД,2.3,not_found,active,,,eskd,formats.html\n"
                                 "2.303-68,2.303,Линии,ЕСКД,2.3,present,active,,,eskd,missing.html\n"
                                 "2.304-81,2.304,Шрифты,ЕСКД,2.3,present,active,,,,\n"
                                 "2.301-68,2.301,Форматы again,ЕСКД,2.3,Not_Found,active,,,,top.html\n");
  const fs::path page = dir.write("docs/eskd/formats.html", PAGE);
  dir.write("docs/top.html", PAGE);
  // Neither folder exists yet, so the tool has to create both.
  const fs::path out = dir.path() / "new" / "folder" / "text_chunks.jsonl";

  // Covers two other spellings of options: a value joined with = and --o as a short form of --out.
  ToolRun run = run_tool({"--inventory", (dir.path() / "inventory.csv").string(), "--doc-root=" + (dir.path() / "docs").string(),
                      "--o", out.string()},
                     dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "wrote 6 chunks -> " + out.string() + "\n");
  EXPECT_EQ(run.err, "");

  const std::string content = read_file(out);
  std::vector<nlohmann::json> records;
  // Text after the last line break would be left out, so reaching six records also shows that the
  // last one ends with a break.
  for (std::size_t pos = 0, end; (end = content.find('\n', pos)) != std::string::npos; pos = end + 1) {
    records.push_back(nlohmann::json::parse(content.substr(pos, end - pos)));
  }
  ASSERT_EQ(records.size(), 6u);
  const std::string first_line = content.substr(0, content.find('\n'));
  // Checked as raw text because parsing would hide the order of the keys and the blanks after
  // colons and commas. Searching backwards from position 0 makes this a test of the line's start.
  EXPECT_EQ(first_line.rfind(R"({"chunk_id": "2.301-68#0", "gost_id": "2.301-68", "group": "2.3", )"
                             R"("heading": "", "node_key": "2.301", "ordinal": 0, )",
                             0),
            0u)
      << first_line;
  EXPECT_EQ(records[0]["source_file"], "eskd/formats.html");
  // The digest covers the bytes of the HTML page, not the text taken from it.
  EXPECT_EQ(records[0]["source_sha256"], brevane::text::sha256_hex(read_file(page)));
  EXPECT_EQ(records[0]["text"], "ГОСТ 2.301-68");  // the page title, before the first heading
  EXPECT_EQ(records[1]["heading"], "1 Область применения");
  EXPECT_EQ(records[2]["heading"], "2 Основные форматы");
  EXPECT_EQ(records[2]["ordinal"], 2);
  // The status differs from "not_found" in case, so the row is chunked; its
  // ordinals start again at 0 and repeat the first row's identifiers.
  EXPECT_EQ(records[3]["chunk_id"], "2.301-68#0");
  EXPECT_EQ(records[3]["source_file"], "top.html");
  EXPECT_EQ(records[3]["status"], "Not_Found");
  EXPECT_EQ(content.find("hidden"), std::string::npos);
  EXPECT_FALSE(fs::exists(out.string() + ".partial"));

  // A second run over the same inputs writes the same bytes.
  ASSERT_EQ(run_tool({"--inventory", (dir.path() / "inventory.csv").string(), "--doc-root", (dir.path() / "docs").string(),
                      "--out", out.string()},
                     dir)
                .status,
            0);
  EXPECT_EQ(read_file(out), content);
}

TEST(BuildGostTextIndex, AShortSectionBetweenTwoHeadingsIsKept) {
  TempDir dir;
  dir.write("inventory.csv", HEADER + "2.301-68,2.301,Форматы,ЕСКД,2.3,present,active,,,,mass.html\n");
  dir.write("docs/mass.html",
            "<html><body><h2>3 Масса</h2><p>Масса 5 кг.</p><h2>4 Упаковка</h2>"
            "<p>Изделия упаковывают в ящики по ГОСТ 2991, не более двадцати штук в ящик, с прокладками.</p>"
            "</body></html>");
  const fs::path out = dir.path() / "text_chunks.jsonl";
  ToolRun run = run_tool({"--inventory", (dir.path() / "inventory.csv").string(), "--doc-root",
                          (dir.path() / "docs").string(), "--out", out.string()},
                         dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // The page has no title, so the first section gets ordinal 0. Its eleven characters of text are
  // neither dropped nor joined to the next section, since a heading ends a chunk.
  EXPECT_EQ(run.out, "wrote 2 chunks -> " + out.string() + "\n");
  const std::string content = read_file(out);
  const auto first = nlohmann::json::parse(content.substr(0, content.find('\n')));
  EXPECT_EQ(first["heading"], "3 Масса");
  EXPECT_EQ(first["text"], "Масса 5 кг.");
  EXPECT_EQ(first["chunk_id"], "2.301-68#0");
}

TEST(BuildGostTextIndex, SourceFileDropsCurrentFolderNamesAndDoubledSeparators) {
  TempDir dir;
  dir.write("docs/eskd/formats.html", PAGE);
  // Three spellings of one page. Single dots and the doubled separator vanish from source_file,
  // but the .. of the third row stays, so that path is not shortened.
  dir.write("inventory.csv", HEADER +
                                 "1-1,1,,,,present,active,,,./eskd,formats.html\n"
                                 "1-2,1,,,,present,active,,,eskd//,./formats.html\n"
                                 "1-3,1,,,,present,active,,,eskd/../eskd,formats.html\n");
  const fs::path out = dir.path() / "chunks.jsonl";
  // Called directly, without a child process; the return value is the number of chunks, three rows
  // of three.
  ASSERT_EQ(build(dir.path() / "inventory.csv", dir.path() / "docs", out), 9u);
  std::vector<std::string> sources;
  const std::string content = read_file(out);
  for (std::size_t pos = 0, end; (end = content.find('\n', pos)) != std::string::npos; pos = end + 1) {
    sources.push_back(nlohmann::json::parse(content.substr(pos, end - pos))["source_file"]);
  }
  const std::vector<std::string> pages = {"eskd/formats.html", "eskd/formats.html", "eskd/../eskd/formats.html"};
  std::vector<std::string> expected;
  for (const auto& page : pages) expected.insert(expected.end(), 3, page);  // title and two sections
  EXPECT_EQ(sources, expected);
}

TEST(BuildGostTextIndex, HeaderOnlyInventoryWritesAnEmptyFile) {
  TempDir dir;
  dir.write("inventory.csv", HEADER);
  const fs::path out = dir.path() / "chunks.jsonl";
  // An inventory without rows is no error: the output is still created, with no bytes in it.
  ToolRun run = run_tool({"--inventory", (dir.path() / "inventory.csv").string(), "--doc-root", dir.path().string(),
                      "--out", out.string()},
                     dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "wrote 0 chunks -> " + out.string() + "\n");
  EXPECT_EQ(read_file(out), "");
}

TEST(BuildGostTextIndex, UsageErrorsAndHelp) {
  TempDir dir;
  ToolRun help = run_tool({"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: build_gost_text_index [-h] [--inventory INVENTORY]"), std::string::npos);
  // Both spellings print the same help on standard output, while the usage errors below leave that
  // empty and write to standard error.
  EXPECT_EQ(run_tool({"-h"}, dir).out, help.out);

  // In the fourth call --out is not taken as the value of --inventory, which therefore lacks one.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"positional"}, {"--bogus", "x"}, {"--out"}, {"--inventory", "--out", "x"}, {"-x"}}) {
    ToolRun bad = run_tool(args, dir);
    EXPECT_EQ(bad.status, 2) << args[0];
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("usage: build_gost_text_index"), std::string::npos);
    EXPECT_NE(bad.err.find("build_gost_text_index: error: "), std::string::npos) << bad.err;
  }
}

TEST(BuildGostTextIndex, MissingInventoryFailsWithoutTouchingTheOutput) {
  TempDir dir;
  // Earlier output must survive a run that cannot read its inventory, so the file may not be
  // emptied or replaced before the input has been read.
  const fs::path out = dir.write("kept/text_chunks.jsonl", "old content\n");
  ToolRun run = run_tool({"--inventory", (dir.path() / "absent.csv").string(), "--out", out.string()}, dir);
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.out, "");
  // The message has to name the file that could not be read.
  EXPECT_NE(run.err.find("absent.csv"), std::string::npos);
  EXPECT_EQ(read_file(out), "old content\n");
}

TEST(BuildGostTextIndex, BundledChunkFileIsUpToDate) {
  TempDir dir;
  const fs::path gost = fs::path(BREVANE_SOURCE_DIR) / "data" / "gost";
  const fs::path out = dir.path() / "text_chunks.jsonl";
  ToolRun run = run_tool({"--inventory", (gost / "inventory.csv").string(), "--doc-root", (gost / "documents").string(),
                      "--out", out.string()},
                     dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // Fails as soon as the inventory, the pages or the chunking change without the stored chunk file
  // being rebuilt.
  EXPECT_EQ(read_file(out), read_file(gost / "text_chunks.jsonl"))
      << "rebuild data/gost/text_chunks.jsonl with build/build_gost_text_index";
  // The defaults name the same files below the application folder.
  EXPECT_EQ(DEFAULT_OUT().parent_path(), DEFAULT_INVENTORY().parent_path());
}

}  // namespace
}  // namespace scripts::build_gost_text_index
