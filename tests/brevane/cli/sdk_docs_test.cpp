/*
 * Checks the documentation sections built into the command: their names and order, the text
 * rendered for one or all of them, the error for an unknown name, and the JSON form. The two
 * helpers split a text into lines and find the column of a mark, which the last test uses to check
 * that columns line up. Several tests count or quote the section texts, so editing a section can
 * require a change here.
 */
#include "brevane/cli/sdk_docs.h"

#include "brevane/text/json_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace brevane::cli {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes the first line that contains the given text anywhere, not only at its start, and returns
// the column of the first mark on that line.
std::size_t column_of(const std::string& text, const std::string& line_start, char mark) {
  for (const auto& line : lines_of(text)) {
    if (line.find(line_start) != std::string::npos) return line.find(mark);
  }
  return std::string::npos;
}

TEST(SdkDocs, SectionsInTheirOrder) {
  EXPECT_THAT(section_names(), testing::ElementsAre("quickstart", "agent-flow", "python-sdk", "cli", "config", "modes",
                                                    "mcp", "security"));
  for (const auto& section : sections()) {
    EXPECT_FALSE(section.body.empty());
    EXPECT_NE(std::string(" \n\t").find(section.body.front()), 0u) << section.name;
    EXPECT_EQ(std::string(" \n\t").find(section.body.back()), std::string::npos) << section.name;
  }
}

TEST(SdkDocs, RendersOneSectionWithItsHeading) {
  const auto lines = lines_of(render("cli"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "# CLI Reference");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Common commands:");
}

TEST(SdkDocs, RendersAllSectionsSeparatedByOneEmptyLine) {
  const std::string text = render();
  EXPECT_TRUE(text.starts_with("# Quickstart\n\n"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.ends_with("and runner locally or inside the customer's own network."));
  const auto lines = lines_of(text);
  int headings = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines beginning with "# For" are comments inside a section's examples and must not be
    // counted as headings.
    if (!lines[i].starts_with("# ") || lines[i].starts_with("# For")) continue;
    ++headings;
    if (i == 0) continue;
    // Exactly one empty line goes before a heading: the line above is empty and the one above that
    // is not. The first heading has nothing before it and is left out.
    EXPECT_EQ(lines[i - 1], "") << lines[i];
    EXPECT_NE(lines[i - 2], "") << lines[i];
  }
  EXPECT_EQ(headings, 8);
  // An empty name means the same as no name: all sections.
  EXPECT_EQ(render(""), text);
}

TEST(SdkDocs, UnknownSectionNamesTheValidOnes) {
  try {
    // The names are case-sensitive, so the title's spelling is refused although the section
    // "quickstart" exists.
    get_section("Quickstart");
    FAIL() << "expected UnknownSection";
  } catch (const UnknownSection& e) {
    EXPECT_STREQ(e.what(),
                 "unknown SDK doc section: Quickstart. Valid sections: quickstart, agent-flow, python-sdk, cli, "
                 "config, modes, mcp, security");
  }
  EXPECT_THROW(render("nope"), UnknownSection);
  EXPECT_THROW(as_dict("nope"), UnknownSection);
}

TEST(SdkDocs, AsDictKeepsKeyOrderAndBody) {
  const auto one = as_dict("mcp");
  ASSERT_EQ(one["sections"].size(), 1u);
  EXPECT_EQ(brevane::text::dumps(one["sections"][0].at("name")), "\"mcp\"");
  // The first key must be "name", which only an object that keeps insertion order can promise in
  // general.
  EXPECT_EQ(one["sections"][0].begin().key(), "name");
  EXPECT_EQ(one["sections"][0]["title"], "MCP Adapter");
  EXPECT_EQ(one["sections"][0]["body"], get_section("mcp").body);
  EXPECT_EQ(as_dict("")["sections"].size(), 8u);
  const std::string json = brevane::text::dumps(as_dict("security"), brevane::text::JsonStyle::indented(2));
  EXPECT_NE(json.find("\\n"), std::string::npos);
}

TEST(SdkDocs, AlignedColumnsAndPaddedNames) {
  const std::string sdk = get_section("python-sdk").body;
  EXPECT_EQ(column_of(sdk, "  result.passed() ", '/'), column_of(sdk, "result.feedback ", '/'));
  const std::string cli = get_section("cli").body;
  EXPECT_EQ(column_of(cli, "brevane status", '#'), column_of(cli, "brevane up  ", '#'));
  for (const auto& line : lines_of(get_section("modes").body)) {
    // A mode name starts in column 2 and is padded to 11 characters, so its description begins in
    // column 13.
    for (const char* name : {"hybrid ", "bm25 ", "embed ", "llamacpp "}) {
      if (line.find(name) == 2) { EXPECT_NE(line[2 + 11], ' ') << line; }
    }
  }
  for (const auto& line : lines_of(get_section("security").body)) {
    // Variable names start in column 2 and their descriptions in column 33; column 32 must be
    // blank. A line too short to reach column 33 makes substr throw and so fails the test.
    if (line.find("ZURAZA_") == 2) { EXPECT_EQ(line.substr(2 + 31, 1).find(' '), std::string::npos) << line; }
    if (line.find("ZURAZA_") == 2) { EXPECT_EQ(line[2 + 30], ' ') << line; }
  }
  int core_methods = 0;
  for (const auto& line : lines_of(sdk)) core_methods += line.starts_with("  client.") ? 1 : 0;
  // The count is of lines starting with "  client.", so a method added to that list has to be
  // counted here too.
  EXPECT_EQ(core_methods, 22);
}

}  // namespace
}  // namespace brevane::cli
