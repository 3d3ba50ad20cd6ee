/*
 * Checks the plain-text context block that search_context builds over the bundled sample knowledge
 * base. The fixture's block() runs the real search with a fixed retriever and a scripted oracle,
 * so the text depends on the task, the member limit and the hits a test passes in. sections_of()
 * then cuts the text at its blank lines and find_section() picks a part by its exact heading,
 * which lets tests compare lines without matching the whole block. Expected names and counts come
 * from the sample data, so a change to that data can fail these tests without any change in the
 * search.
 */
#include "serve/context/context_block.h"

#include "context_fixture.h"
#include "testing/env_guard.h"

#include <gtest/gtest.h>

#include <sstream>

namespace serve::graph_search {
namespace {

using test::FixedRetriever;
using test::member_hit;
using test::sample_graph;
using test::sample_index;
using test::ScriptedOracle;

struct Section {
  std::string heading;
  std::vector<std::string> lines;
};

// The block split at its empty lines: the first section is the header.
std::vector<Section> sections_of(const std::string& text) {
  // Starting with one section keeps back() valid for the first line, and makes empty text yield a
  // single section with an empty heading.
  std::vector<Section> sections(1);
  std::istringstream in(text);
  bool heading_next = true;
  for (std::string line; std::getline(in, line);) {
    // A blank line closes the current section, and the next non-empty line becomes a heading.
    // "H:\n\nA:\n  x" gives heading "H:" with no lines, then heading "A:" with the line "  x". Two
    // blank lines in a row would leave an empty section between them, which shifts the indexes
    // tests use.
    if (line.empty()) {
      sections.emplace_back();
      heading_next = true;
    } else if (heading_next) {
      sections.back().heading = line;
      heading_next = false;
    } else {
      sections.back().lines.push_back(line);
    }
  }
  return sections;
}

// The result points into the caller's vector, so that vector must be kept in a variable while the
// pointer is used. Headings are compared in full, colon included, and the first match wins;
// nullptr means the section is absent.
const Section* find_section(const std::vector<Section>& sections, std::string_view heading) {
  for (const auto& section : sections) {
    if (section.heading == heading) return &section;
  }
  return nullptr;
}

class ContextBlockTest : public ::testing::Test {
 protected:
  std::string block(std::string_view task, int max_members = DEFAULT_MAX_MEMBERS,
                    std::vector<serve::semantic_search::Hit> hits = {}, bool retrieval_fails = false) {
    ContextSources sources;
    sources.retriever = std::make_shared<FixedRetriever>(std::move(hits), std::vector<serve::semantic_search::Doc>{},
                                                         retrieval_fails);
    // Sources hold a plain pointer here, so the oracle has to live through the call; as a fixture
    // member it does.
    sources.oracle = &oracle;
    return search_context(sample_index(), sample_graph(), task, "IApplication", max_members, sources);
  }

  // Starts each test with the switch unset, so a value in the developer's shell cannot change
  // which sections appear.
  testing_support::EnvGuard env{{{"ZURAZA_SEMANTIC", std::nullopt}}};
  ScriptedOracle oracle;
};

TEST_F(ContextBlockTest, AnEmptyTaskListsTheEntryPointAndTheCoreNavigation) {
  const auto text = block("");
  EXPECT_TRUE(text.starts_with("ZURAZA API context (verified from type libraries):\n\nEntry point IApplication members:\n"));
  EXPECT_TRUE(text.ends_with("\n\nUse these REAL members. Do not invent members. ZURAZA separates API5 and API7."));
  const auto sections = sections_of(text);
  // Header, entry point listing, navigation and the closing instruction. It is an ASSERT because
  // the lines below index into the vector.
  ASSERT_EQ(sections.size(), 4u) << text;
  EXPECT_EQ(sections[1].lines.size(), 14u);
  EXPECT_EQ(sections[2].heading, "Navigation paths (how to reach common interfaces):");
  EXPECT_EQ(sections[2].lines,
            (std::vector<std::string>{
                "  - IApplication -> IZurazaDocument3D: IApplication.ActiveDocument -> IZurazaDocument => "
                "cast(IZurazaDocument -> IZurazaDocument3D)",
                "  - IApplication -> IPart7: IApplication.ActiveDocument -> IZurazaDocument => cast(IZurazaDocument "
                "-> IZurazaDocument3D) => IZurazaDocument3D.TopPart -> IPart7",
                "  - IApplication -> IDocuments: IApplication.Documents -> IDocuments",
                "  - IApplication -> IZurazaDocument: IApplication.ActiveDocument -> IZurazaDocument"}));
}

TEST_F(ContextBlockTest, APrimaryTypeLeadsAndTheEntryPointBecomesAFootnote) {
  const auto sections = sections_of(block("IPart7 name"));
  const auto* primary = find_section(sections, "Primary type IPart7 members:");
  ASSERT_NE(primary, nullptr);
  // The last line is the cast bridge, which does not count against the member limit: 14 members
  // and the bridge make 15.
  ASSERT_EQ(primary->lines.size(), 15u);
  EXPECT_EQ(primary->lines.back(), "  cast bridge: IPart7 is co-implemented with IModelObject, IZurazaAPIObject, IPropertyKeeper");
  const auto* entry = find_section(sections, "Entry point IApplication members (navigation footnote):");
  ASSERT_NE(entry, nullptr);
  // The footnote is kept shorter than the primary listing: 6 lines where the primary type gets 14
  // members, and 3 once the limit itself is 3.
  EXPECT_EQ(entry->lines.size(), 6u);

  const auto small = sections_of(block("IPart7", 3));
  EXPECT_EQ(find_section(small, "Primary type IPart7 members:")->lines.size(), 4u);  // 3 and the bridge
  EXPECT_EQ(find_section(small, "Entry point IApplication members (navigation footnote):")->lines.size(), 3u);
}

TEST_F(ContextBlockTest, TheStartAsPrimaryTypeGivesTheFullEntryListing) {
  const auto sections = sections_of(block("open IApplication"));
  // IApplication is also the start passed by block(), so it keeps the entry point heading instead
  // of being listed a second time as a primary type.
  EXPECT_EQ(find_section(sections, "Primary type IApplication members:"), nullptr);
  ASSERT_NE(find_section(sections, "Entry point IApplication members:"), nullptr);
  for (const auto& line : find_section(sections, "Navigation paths (how to reach common interfaces):")->lines) {
    EXPECT_FALSE(line.starts_with("  - IApplication -> IApplication:")) << line;
  }
}

TEST_F(ContextBlockTest, NavigationFollowsThePrimaryTypesFourStepsDeep) {
  // чертёж: IZurazaDocument2D, IViews, IDrawingContainer (five steps away:
  // left out), then the core targets.
  std::vector<std::string> targets;
  const auto text = block("чертёж");
  const auto sections = sections_of(text);
  const auto* navigation = find_section(sections, "Navigation paths (how to reach common interfaces):");
  ASSERT_NE(navigation, nullptr) << text;
  for (const auto& line : navigation->lines) {
    // Cuts out the part between the list marker and the first colon. In "  - IApplication ->
    // IViews: ..." the marker takes 4 characters and the colon is at index 26, so 22 characters
    // remain: "IApplication -> IViews".
    targets.push_back(line.substr(4, line.find(':') - 4));
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"IApplication -> IZurazaDocument2D", "IApplication -> IViews",
                                               "IApplication -> IZurazaDocument3D", "IApplication -> IPart7",
                                               "IApplication -> IDocuments", "IApplication -> IZurazaDocument"}));
}

TEST_F(ContextBlockTest, InterfacesNamedInTheTaskAreListedOnceEach) {
  const auto sections = sections_of(block("use idocuments and ISketchs, then IDocuments again; IDoc"));
  const auto* named = find_section(sections, "Members of interfaces named in the task:");
  ASSERT_NE(named, nullptr);
  // A set drops repeats, so equal sizes prove that naming IDocuments twice did not print any line
  // twice.
  std::set<std::string> unique(named->lines.begin(), named->lines.end());
  EXPECT_EQ(unique.size(), named->lines.size());
  // First appearance order: idocuments (spelled as written), then ISketchs.
  EXPECT_TRUE(named->lines.front().starts_with("  - IDocuments.")) << named->lines.front();
  // This iterator splits the list: the lines before it must all belong to IDocuments, which fixes
  // the order of first appearance.
  const auto sketchs = std::find_if(named->lines.begin(), named->lines.end(),
                                    [](const std::string& line) { return line.starts_with("  - ISketchs."); });
  ASSERT_NE(sketchs, named->lines.end());
  // "idocuments" is passed on as written: its own members are found, but
  // the co-implemented siblings are looked up exactly and are not; the
  // later "IDocuments" adds them after the ISketchs lines.
  EXPECT_TRUE(std::all_of(named->lines.begin(), sketchs,
                          [](const std::string& line) { return line.starts_with("  - IDocuments."); }));
  EXPECT_TRUE(named->lines.back().ends_with("(via IZurazaAPIObject)")) << named->lines.back();
}

TEST_F(ContextBlockTest, ConstantsShowAtMostFourteenValuesPerGroup) {
  const auto sections = sections_of(block("fill the title block"));
  const auto* constants = find_section(sections, "Curated application constants (not in type library):");
  ASSERT_NE(constants, nullptr);
  ASSERT_EQ(constants->lines.size(), 1u);
  const auto& line = constants->lines[0];
  EXPECT_TRUE(line.starts_with("  - ZurazaStampCellEnum: stName=1, stDesignation=2, ")) << line;
  // Each value is printed as name=number, so counting the equals signs counts the values.
  EXPECT_EQ(std::count(line.begin(), line.end(), '='), 14);
  EXPECT_NE(find_section(sections, "Validated operation recipes (few-shot / fast path; not core logic):"), nullptr);
}

TEST_F(ContextBlockTest, TheSemanticSwitchIsReadOnEveryCall) {
  const std::vector<serve::semantic_search::Hit> hits{member_hit("IApplication.Documents")};
  // Pairs of a setting and whether the semantic section is expected. " Off " and "FALSE" show that
  // surrounding spaces and letter case are ignored; an unrecognised value such as "2" leaves the
  // section on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true}, {"2", true}, {" Off ", false}, {"0", false}, {"FALSE", false}, {"no", false}};
  for (const auto& [value, on] : cases) {
    // The guard is made anew in each round within one process, so a switch cached at the first
    // call would fail the later cases.
    testing_support::EnvGuard semantic({{"ZURAZA_SEMANTIC", value}});
    const auto text = block("get documents", 14, hits);
    EXPECT_EQ(text.find("\n\nAPI path:\n  - IApplication.Documents -> IDocuments") != std::string::npos, on)
        << value.value_or("(unset)");
  }
}

TEST_F(ContextBlockTest, AFailingRetrievalLeavesOnlyTheSemanticSectionOut) {
  const auto plain = block("get documents", 14, {});
  // The retriever throws before it looks at its hits, so the result has to equal the block built
  // with no hits at all, with no trace of the error in the text.
  EXPECT_EQ(block("get documents", 14, {member_hit("IApplication.Documents")}, true), plain);
  EXPECT_EQ(plain.find("API path:"), std::string::npos);
}

}  // namespace
}  // namespace serve::graph_search
