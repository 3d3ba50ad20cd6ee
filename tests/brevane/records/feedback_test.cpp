/*
 * Checks how feedback text is shortened to a character and a line limit while the full text goes
 * to a detail file named on the last line. The tests pass in a FeedbackEnv whose limits, variable
 * lookup, application folder and clock can be replaced, which keeps the files in temporary folders
 * and makes the time stamps repeatable. compact_feedback is tested from end to end; writing the
 * file, making name stems, cutting text, bounding JSON values and reading the limits are then
 * tested one by one.
 */
#include "brevane/records/feedback.h"

#include "brevane/text/lines.h"
#include "brevane/text/unicode.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brevane::records {
namespace {

using testing_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string lines_of(int count, const std::string& stem = "line") {
  std::string out;
  for (int i = 1; i <= count; ++i) out += (i > 1 ? "\n" : "") + stem + " " + std::to_string(i);
  return out;
}

std::size_t line_count(const std::string& text) {
  return text::splitlines(text::to_code_points(text)).size();
}

// Without a line feed rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string last_line(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  // A folder that was never created counts as empty, which lets tests assert that nothing was
  // written.
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Settings that write into a folder of the test's own, optionally with a
// stopped clock.
struct Sandbox {
  TempDir temp;
  fs::path dir = temp.path() / "feedback";
  // The lambda reads `dir` at each call, so a test may point it elsewhere after construction. It
  // captures `this`, so a copied Sandbox would still read the folder of the one it was copied
  // from.
  FeedbackEnv env{.limits = {}, .env = [this](const std::string& name) -> std::optional<std::string> {
                    if (name == "ZURAZA_FEEDBACK_DIR") return dir.string();
                    return std::nullopt;
                  }};
  // The time is copied into the lambda, so each call returns the same instant.
  void stop_clock() {
    const auto frozen = std::chrono::system_clock::now();
    env.now = [frozen] { return frozen; };
  }
};

TEST(CompactFeedback, TextsThatFitComeBackTrimmedWithoutAFile) {
  Sandbox box;
  EXPECT_EQ(compact_feedback(std::nullopt, "x", std::nullopt, box.env), std::nullopt);
  EXPECT_EQ(compact_feedback(" \n\t ", "x", std::nullopt, box.env), std::nullopt);
  EXPECT_EQ(compact_feedback("  ok  ", "x", std::nullopt, box.env), "ok");

  std::string edge = lines_of(12, "l");  // 12 lines, 11 line feeds
  // The twelve short lines take 39 characters and their line feeds 11, so 1150 more bring the text
  // to exactly 1200: both limits are met and neither is passed.
  edge += std::string(1200 - text::code_point_length(edge), 'x');
  EXPECT_EQ(compact_feedback(edge, "x", std::nullopt, box.env), edge);
  // Carriage returns alone are no line feeds for the fit test.
  const std::string cr_lines = "a\rb\rc\rd\re\rf\rg\rh\ri\rj\rk\rl\rm\rn";
  EXPECT_EQ(compact_feedback(cr_lines, "x", std::nullopt, box.env), cr_lines);
  // Code points count, not bytes: 1200 Cyrillic letters fit.
  const std::string cyrillic = [] { std::string s; for (int i = 0; i < 1200; ++i) s += "ж"; return s; }();
  EXPECT_EQ(compact_feedback(cyrillic, "x", std::nullopt, box.env), cyrillic);
  EXPECT_TRUE(files_in(box.dir).empty());
}

TEST(CompactFeedback, OneCharacterOrOneLineTooManySpillsOneFile) {
  // Each text breaks one limit by the smallest step, 1201 characters or 13 lines. A new Sandbox
  // per text keeps the count of files at one.
  for (const std::string& text : {std::string(1201, 'x'), lines_of(13)}) {
    Sandbox box;
    const auto out = compact_feedback(text, "Verify Code!", Json{{"ok", true}}, box.env);
    ASSERT_TRUE(out);
    const auto files = files_in(box.dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0].filename().string(), StartsWith("verify-code-"));
    EXPECT_EQ(last_line(*out), "Details: " + files[0].string());
    // The limits hold for the whole result, including the marker and the details line.
    EXPECT_LE(line_count(*out), 12u);
    EXPECT_LE(text::code_point_length(*out), 1200u);
  }
}

TEST(CompactFeedback, DetailFilesGoToTheApplicationFolderByAbsolutePath) {
  TempDir app;
  // The lookup finds no variable, so the folder is derived from the application folder as
  // .tmp/feedback.
  FeedbackEnv env{.limits = {}, .env = [](const std::string&) { return std::optional<std::string>(); },
                  .app_dir = [&app] { return std::optional<fs::path>(app.path()); }};
  const auto out = compact_feedback(lines_of(20), "search", std::nullopt, env);
  ASSERT_TRUE(out);
  const std::string details = last_line(*out);
  const std::string prefix = "Details: " + (app.path() / ".tmp" / "feedback").string() + "/search-";
  EXPECT_THAT(details, StartsWith(prefix));
  EXPECT_TRUE(fs::exists(details.substr(std::string("Details: ").size())));
}

TEST(CompactFeedback, TwentyShortLinesKeepTenAndTheMarkers) {
  Sandbox box;
  const auto out = compact_feedback(lines_of(20), "search", std::nullopt, box.env);
  ASSERT_TRUE(out);
  // Of the 12 lines allowed, the "..." marker and the details line take two, which leaves ten for
  // the text.
  EXPECT_THAT(*out, StartsWith(lines_of(10) + "\n...\nDetails: "));
  EXPECT_EQ(line_count(*out), 12u);
}

TEST(CompactFeedback, ALongFirstLineIsCutToTheBudget) {
  Sandbox box;
  const auto out = compact_feedback(std::string(5000, 'a'), "k", std::nullopt, box.env);
  ASSERT_TRUE(out);
  const std::string details = last_line(*out);
  // The marker with its two line feeds takes 5 of the 8 characters held back, so the result ends 3
  // short of 1200. The budget shrinks as the path grows, so it is worked out from the actual
  // details line.
  const std::size_t budget = 1200 - details.size() - 8;
  EXPECT_EQ(*out, std::string(budget, 'a') + "\n...\n" + details);
}

TEST(CompactFeedback, AnUnwritableFolderGivesArtifactUnavailable) {
  Sandbox box;
  // A plain file at the folder's path makes creating the folder fail for every user, root
  // included, which permission bits would not ensure. The feedback itself must still come back.
  box.temp.write("feedback", "a file where the folder should be");
  const auto out = compact_feedback(std::string(5000, 'a'), "k", std::nullopt, box.env);
  ASSERT_TRUE(out);
  // Budget 1200 - 29 - 8 = 1163.
  EXPECT_EQ(*out, std::string(1163, 'a') + "\n...\nDetails: artifact unavailable");
}

TEST(CompactFeedback, ADetailsLineLongerThanTheLimitStandsAlone) {
  Sandbox box;
  // Each name is short enough for common file systems, but six of them with their separators add
  // 1206 characters, more than the limit of 1200. No budget remains for the text.
  box.dir = box.temp.path() / std::string(200, 'd') / std::string(200, 'e') / std::string(200, 'f') /
            std::string(200, 'g') / std::string(200, 'h') / std::string(200, 'i');
  const auto out = compact_feedback(std::string(5000, 'a'), "k", std::nullopt, box.env);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, StartsWith("\n...\nDetails: "));
  // The result opens with a line feed; once it is skipped, just the marker and the details line
  // are left.
  EXPECT_EQ(line_count(out->substr(1)), 2u);
}

TEST(CompactFeedback, TwoLinesOrFewerKeepOnePrefixLine) {
  Sandbox box;
  // Two lines leave no room for the marker, so it is dropped and one line of text stays above the
  // details.
  box.env.limits.max_lines = 2;
  const auto out = compact_feedback(lines_of(5), "k", std::nullopt, box.env);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, StartsWith("line 1\nDetails: "));
  EXPECT_EQ(line_count(*out), 2u);
}

TEST(CompactFeedback, SpillsOfOneKindInTheSameMillisecondNeverShareAFile) {
  Sandbox box;
  // With the clock stopped all spills get the same time stamp, so only the way names are claimed
  // can keep them apart.
  box.stop_clock();
  constexpr int THREADS = 8, EACH = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        // Each text is unique, so an overwritten file would show up below as a missing body.
        compact_feedback(lines_of(30, "t" + std::to_string(t) + "i" + std::to_string(i)), "run", std::nullopt,
                         box.env);
      }
    });
  }
  // All threads must have ended before the fork: the child gets only the calling thread, and a
  // lock held by another one would stay locked there forever.
  for (auto& thread : threads) thread.join();
  // A forked process spilling with the same stopped clock gets its own name too.
  const pid_t child = fork();
  if (child == 0) {
    compact_feedback(lines_of(30, "child"), "run", std::nullopt, box.env);
    // _exit keeps the child from going on with the test and from flushing output buffers inherited
    // from the parent a second time.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(status, 0);

  const auto files = files_in(box.dir);
  // Eight threads with five spills each and one from the child make 41 files.
  ASSERT_EQ(files.size(), static_cast<std::size_t>(THREADS * EACH + 1));
  std::set<std::string> bodies;
  for (const auto& file : files) bodies.insert(testing_support::read_file(file));
  EXPECT_EQ(bodies.size(), files.size()) << "a file was overwritten by another spill";
}

TEST(DetailFile, NameTitleSectionsAndFinalLineFeed) {
  Sandbox box;
  const fs::path path = write_feedback_artifact("Verify Code!", "full\ntext", Json::object(), box.env);
  // Compares the folders themselves, so a different spelling of the same path does no harm.
  EXPECT_TRUE(fs::equivalent(path.parent_path(), box.dir));
  const std::string name = path.filename().string();
  // verify-code-YYYYmmdd-HHMMSS-mmm.md
  EXPECT_EQ(name.size(), std::string("verify-code-20261219-064512-042.md").size()) << name;
  EXPECT_EQ(testing_support::read_file(path),
            "# Verify Code! details\n\n## Feedback\n\nfull\ntext\n\n## Compact raw payload\n\n```json\n{}\n```\n");
  // With no payload that section is left out, whereas the empty object above still gets one. An
  // absent kind is titled "feedback".
  const fs::path bare = write_feedback_artifact(std::nullopt, "only text", std::nullopt, box.env);
  EXPECT_EQ(testing_support::read_file(bare), "# feedback details\n\n## Feedback\n\nonly text\n");
}

TEST(DetailFile, WithoutAnApplicationFolderTheCurrentFolderHoldsThemByAbsolutePath) {
  TempDir temp;
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is put back right after the call and
  // before ASSERT_TRUE, which leaves the test when it fails.
  fs::current_path(temp.path());
  // A variable that is set but empty is treated as not set; otherwise the empty string would be
  // taken as the folder.
  FeedbackEnv env{.env = [](const std::string&) -> std::optional<std::string> { return ""; },
                  .app_dir = [] { return std::optional<fs::path>(); }};
  const auto out = compact_feedback(lines_of(30), "search", std::nullopt, env);
  fs::current_path(before);
  ASSERT_TRUE(out);
  EXPECT_THAT(last_line(*out), StartsWith("Details: " + (fs::absolute(temp.path()) / ".tmp/feedback/search-").string()));
  EXPECT_EQ(files_in(temp.path() / ".tmp" / "feedback").size(), 1u);
}

TEST(DetailFile, NewFoldersArePrivateWhateverTheUmask) {
  TempDir temp;
  const fs::path dir = temp.path() / ".tmp" / "feedback";
  FeedbackEnv env{.env = [&](const std::string&) -> std::optional<std::string> { return dir.string(); }};
  // With no umask the requested mode takes effect unfiltered, so private folders can come only
  // from the code under test.
  const mode_t saved = ::umask(0);
  write_feedback_artifact("search", "text", std::nullopt, env);
  ::umask(saved);
  // The parent folder is checked too, since both levels are created by the one call.
  for (const fs::path& made : {temp.path() / ".tmp", dir}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  }
}

TEST(SafeStem, KindWordsBecomeFileNameStems) {
  // Letters become lower case, other runs turn into one dash, and dots, dashes and underscores at
  // the ends are stripped, while an inner underscore stays. Non-ASCII letters are dropped, the
  // stem ends at 48 characters, and "feedback" stands in when nothing is left.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Verify Code!", "verify-code"}, {"!!!", "feedback"},          {"", "feedback"},
      {std::nullopt, "feedback"},      {"exec_error", "exec_error"}, {"  ._Ошибка run._ ", "run"},
      {std::string(60, 'a'), std::string(48, 'a')},
  };
  for (const auto& [kind, stem] : cases) EXPECT_EQ(safe_stem(kind), stem) << kind.value_or("<absent>");
}

TEST(TruncateText, MarkerCountsTheCharactersLeftOut) {
  EXPECT_EQ(truncate_text("short", 10), "short");
  const std::string text = std::string(1000, 'a') + std::string(1000, 'b');
  const std::string out = truncate_text(text, 1800);
  // Head 1640, tail 120: 240 characters are not shown.
  EXPECT_EQ(out, std::string(1000, 'a') + std::string(640, 'b') + "\n... omitted 240 chars ...\n" +
                     std::string(120, 'b'));
  // Blanks trimmed at the cut are left out too and counted.
  const std::string spaced = std::string(80, 'h') + std::string(20, ' ') + std::string(200, 't');
  EXPECT_EQ(truncate_text(spaced, 240), std::string(80, 'h') + "\n... omitted 160 chars ...\n" +
                                            std::string(60, 't'));
  // Below 4 nothing follows the marker.
  EXPECT_EQ(truncate_text("abcdef", 3), "\n... omitted 6 chars ...\n");
}

TEST(CompactValue, BoundsListsMapsTextsAndDepth) {
  const FeedbackLimits limits;
  Json list = Json::array();
  for (int i = 0; i < 12; ++i) list.push_back(i);
  const Json out_list = compact_value(list, limits);
  // Ten items are kept and the marker is added as the eleventh, so a shortened list is one longer
  // than the bound.
  ASSERT_EQ(out_list.size(), 11u);
  EXPECT_EQ(out_list.back(), "... omitted 2 items");

  Json map = Json::object();
  for (int i = 0; i < 31; ++i) map["k" + std::to_string(i)] = i;
  const Json out_map = compact_value(map, limits);
  // The size is 31 as before, but one entry is now the "..." marker. The key left out is k30, the
  // last one inserted, although k9 would come last in sorted order.
  ASSERT_EQ(out_map.size(), 31u);
  EXPECT_EQ(out_map["..."], "omitted 1 keys");
  EXPECT_FALSE(out_map.contains("k30"));

  // Values below the third level of keys are turned into text instead of being followed further:
  // objects and strings appear in Python's notation, so a string with an apostrophe gets double
  // quotes, and the number 5 becomes "5".
  const Json deep = {{"a", {{"b", {{"c", {{"d", {{"e", 1}}}, {"n", 5}, {"s", "it's"}}}}}}}};
  const Json out_deep = compact_value(deep, limits);
  EXPECT_EQ(out_deep["a"]["b"]["c"]["d"], "{'e': 1}");
  EXPECT_EQ(out_deep["a"]["b"]["c"]["n"], "5");
  EXPECT_EQ(out_deep["a"]["b"]["c"]["s"], "\"it's\"");
  EXPECT_THAT(compact_value(std::string(2000, 'x'), limits).get<std::string>(), HasSubstr("... omitted "));
}

TEST(FeedbackLimits, ReadFromTheEnvironment) {
  // Blanks around the number and an underscore between digits are accepted. A decimal, an empty
  // value or trailing letters fall back to 1200, while "0" is a real value and stays 0.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {" 800 ", 800}, {"800.0", 1200}, {"", 1200}, {"0", 0}, {std::nullopt, 1200}, {"1_000", 1000}, {"12abc", 1200},
  };
  for (const auto& [value, expected] : cases) {
    const auto limits = FeedbackLimits::from_env([&](const std::string& name) -> std::optional<std::string> {
      // Only the character limit is answered here, so the line limit must keep its default.
      return name == "ZURAZA_FEEDBACK_MAX_CHARS" ? value : std::nullopt;
    });
    EXPECT_EQ(limits.max_chars, expected) << value.value_or("<unset>");
    EXPECT_EQ(limits.max_lines, 12);
  }
}

TEST(CompactFeedback, ZeroCharactersSpillEveryText) {
  Sandbox box;
  // Zero is a limit like any other and does not mean "no limit", so even two characters are
  // spilled to a file.
  box.env.limits.max_chars = 0;
  const auto out = compact_feedback("ok", "k", std::nullopt, box.env);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, HasSubstr("Details: "));
  EXPECT_EQ(files_in(box.dir).size(), 1u);
}

}  // namespace
}  // namespace brevane::records
