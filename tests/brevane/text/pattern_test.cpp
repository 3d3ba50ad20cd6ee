/*
 * Exercises compiled regular expressions on UTF-8 text. Offsets count bytes, while classes, case
 * folding and the step after an empty match work on whole characters. Search, full match,
 * iteration and replacement are all called on const patterns, and the last test shares one pattern
 * between threads. Invalid bytes in a subject are tolerated, but an invalid expression throws when
 * it is compiled.
 */
#include "brevane/text/pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using brevane::text::Pattern;
using brevane::text::PatternError;
using brevane::text::PatternOptions;
using testing::ElementsAre;
using testing::IsEmpty;

using Views = std::vector<std::string_view>;

TEST(PatternClasses, UnicodeByDefaultAsciiOnRequest) {
  struct Case {
    const char* expression;
    const char* subject;
    Views unicode;
    Views ascii;
  };
  // With ASCII classes a Cyrillic letter is no word character, so \b finds no boundary beside вид
  // and the second case gives nothing. The digits in the third case are Arabic-Indic.
  const Case cases[] = {
      {R"(\w+)", "вид 3D_x", {"вид", "3D_x"}, {"3D_x"}},
      {R"(\bвид\b)", "вид видеть (вид)", {"вид", "вид"}, {}},
      {R"(\d+)", "7 \u0663\u0664 x", {"7", "\u0663\u0664"}, {"7"}},
      {R"(\s+)", "a\u00a0b c", {"\u00a0", " "}, {" "}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pattern(c.expression).find_all(c.subject), c.unicode) << c.expression;
    EXPECT_EQ(Pattern(c.expression, {.ascii_classes = true}).find_all(c.subject), c.ascii) << c.expression;
  }
}

TEST(PatternClasses, CaselessFoldsCyrillicAndLatin) {
  const Pattern gost(R"(\bГОСТ\s+ISO\b)", {.caseless = true});
  EXPECT_TRUE(gost.contains("см. гост iso 4014"));
  EXPECT_FALSE(Pattern(R"(ГОСТ)").contains("гост"));
}

TEST(PatternSearch, GroupsByIndex) {
  const Pattern diag(R"(\((\d+),\d+\): error (CS\d+)(?: \[(\w+)\])?:\s*(.*))");
  ASSERT_EQ(diag.group_count(), 4u);
  const auto m = diag.search("a.cs(12,5): error CS0103: нет имени 'x'");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin(), 4u);
  EXPECT_EQ(m->group(1), "12");
  EXPECT_EQ(m->group(2), "CS0103");
  // The optional bracket group took no part in the match, so its text is empty and only matched()
  // tells it from a group that matched nothing. An index beyond group_count() throws instead.
  EXPECT_FALSE(m->matched(3));
  EXPECT_EQ(m->group(3), "");
  EXPECT_TRUE(m->matched(4));
  EXPECT_EQ(m->group(4), "нет имени 'x'");
  EXPECT_EQ(m->group(0), m->subject.substr(m->begin(), m->end() - m->begin()));
  EXPECT_THROW(m->group(5), std::out_of_range);
}

TEST(PatternSearch, StartsAtTheOffset) {
  const Pattern word(R"(\w+)");
  const std::string_view text = "ab вг";
  // Offset 1 lies inside the word, and the match starts right there with b instead of going back
  // to a or on to the next word.
  const auto second = word.search(text, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->group(0), "b");
  // The subject has 7 bytes: a, b and the space take 0 to 2, and the two Cyrillic letters take 3
  // to 6.
  EXPECT_EQ(word.search(text, 3)->begin(), 3u);
  EXPECT_FALSE(word.search(text, text.size()));
  // An offset past the end gives no match rather than an exception.
  EXPECT_FALSE(word.search(text, text.size() + 1));
  // ^ is the start of the subject, not of the search; lookbehind sees before it.
  EXPECT_FALSE(Pattern("^b").search("ab", 1));
  EXPECT_EQ(Pattern("(?<=a)b").search("ab", 1)->begin(), 1u);
  // An offset equal to the size is still valid, since an empty match fits there.
  EXPECT_EQ(Pattern("x*").search("ab", 2)->begin(), 2u);
}

TEST(PatternSearch, FullMatchCoversTheWholeSubject) {
  const Pattern year(R"((.+)-(\d{2,4}))");
  const auto m = year.full_match("2.104-68");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "2.104");
  EXPECT_FALSE(year.full_match("2.104-68 г."));
  EXPECT_FALSE(year.full_match("ГОСТ 2.104-1968x"));
  // A plain search would settle for the first alternative, a. full_match has to try ab as well, so
  // it is more than a search followed by a length check.
  EXPECT_TRUE(Pattern("a|ab").full_match("ab"));
}

TEST(PatternSearch, NoMatchAnywhere) {
  const Pattern cs(R"(CS\d+)");
  EXPECT_FALSE(cs.search("warning CS: none"));
  EXPECT_FALSE(cs.contains("warning CS: none"));
  EXPECT_FALSE(cs.full_match(""));
  EXPECT_THAT(cs.find_all("warning CS: none"), IsEmpty());
  EXPECT_THAT(cs.find_matches(""), IsEmpty());
  EXPECT_EQ(cs.replace_all("warning CS: none", "#"), "warning CS: none");
}

TEST(PatternIteration, EmptyMatchesStepOverWholeCharacters) {
  // After ab there is an empty match before the space, and after вг another at the end of the
  // text.
  EXPECT_EQ(Pattern(R"(\w*)").find_all("ab вг"), (Views{"ab", "", "вг", ""}));
  // The three dashes are the empty match before ж, the match of x, and the empty match at the end.
  // A step of one byte would have cut ж in two.
  EXPECT_EQ(Pattern("x*").replace_all("жx", "-"), "-ж--");
  EXPECT_EQ(Pattern("").replace_all("вг", "|"), "|в|г|");
}

TEST(PatternIteration, MatchesCarryTheirGroups) {
  const Pattern quoted(R"(['`]([A-Za-z_][A-Za-z0-9_.]*)')");
  // The last word is Cyrillic and the class in the pattern is ASCII, so only two match. The second
  // starts at 13: 8 bytes for 'IPart7' with its quotes and 5 for " and ".
  const auto matches = quoted.find_matches("'IPart7' and `Sys.Name' but 'Деталь'");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].group(1), "IPart7");
  EXPECT_EQ(matches[1].group(1), "Sys.Name");
  EXPECT_EQ(matches[1].begin(), 13u);
}

TEST(PatternIteration, ReplacementIsLiteral) {
  const Pattern ws(R"(\s+)");
  EXPECT_EQ(ws.replace_all(" a \u00a0 b\t", " "), " a b ");
  // Neither $1 nor \1 is expanded to the group; both are copied as they stand.
  EXPECT_EQ(Pattern("(b)").replace_all("abc", "$1\\1"), "a$1\\1c");
}

TEST(PatternSubjects, InvalidUtf8NeverMatchesAcrossBadBytes) {
  // 0xff never occurs in UTF-8, and the final 0xd0 lacks its second byte. Each acts as a barrier
  // of one byte: no match contains it, but replace_all keeps it in the output and empty matches
  // occur on both sides of it.
  const std::string subject = "ab\xff" "cd\xd0";
  EXPECT_EQ(Pattern(R"(\w+)").find_all(subject), (Views{"ab", "cd"}));
  EXPECT_EQ(Pattern(".").find_all(subject).size(), 4u);
  EXPECT_EQ(Pattern("x*").replace_all(subject, "-"), "-a-b-\xff-c-d-\xd0-");
  EXPECT_EQ(Pattern(R"(\w*)").find_all("\xd0" "a"), (Views{"", "a", ""}));
}

TEST(PatternCompile, BadExpressionThrowsNamingIt) {
  for (const char* bad : {"(unclosed", "[z-a]", "a{2,1}", "\\", "(?<n>a)(?<n>b)"}) {
    try {
      Pattern pattern(bad);
      ADD_FAILURE() << "compiled: " << bad;
    } catch (const PatternError& error) {
      EXPECT_THAT(error.what(), testing::HasSubstr(std::string("'") + bad + "'"));
    }
  }
  // An expression that is not valid UTF-8 is refused too.
  EXPECT_THROW(Pattern("\xff"), std::invalid_argument);
}

TEST(PatternThreads, OneCompiledPatternServesManyThreads) {
  const Pattern pair(R"((\w+)=(\d+))");
  const std::string subject = "alpha=1 бета=22 gamma=333";
  // Each thread counts in its own element, so no lock is needed; the counts are read only after
  // all threads have been joined.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto matches = pair.find_matches(subject);
        if (matches.size() != 3 || matches[1].group(1) != "бета" || matches[2].group(2) != "333") ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(failures, testing::Each(0));
}
