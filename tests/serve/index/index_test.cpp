/*
 * Checks how an index is read from a file of JSON rows and how it answers lookups of types,
 * members and enum values, nearest-name queries and build status. The usual path is that a
 * temporary folder receives rows, Index::read turns them into an index, and the answers are
 * compared with values known from those rows. The process-wide index and the settings behind it
 * outlive a single test, so the scenarios that touch them run in a child process and report
 * through its exit code. Order is part of many expectations: types stay where they were first seen
 * and accessors follow the file.
 */
#include "serve/index/index.h"

#include "fixture_kb.h"
#include "serve/foundation/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace serve::verify {
namespace {

using testing_support::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Keys come out in the iteration order of types(), so comparing the result with ElementsAre checks
// the order as well as the content.
std::vector<std::string> type_keys(const Index& ix) {
  std::vector<std::string> keys;
  for (const auto& [key, node] : ix.types()) keys.push_back(key);
  return keys;
}

TEST(IndexTest, LooksUpTypesIgnoringCase) {
  TempDir dir;
  const Index ix = fixture::read_fixture(dir);
  const Node* app = ix.type_node("iapplication");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ((*app)["name"], "IApplication");
  EXPECT_EQ((*app)["guid"], "{A1}");
  // An empty name is an ordinary miss that gives null, not an error.
  EXPECT_EQ(ix.type_node(""), nullptr);
  EXPECT_EQ(ix.type_node(" IApplication"), nullptr);  // names are not trimmed
  EXPECT_EQ(ix.type_node("IGhost"), nullptr);         // unknown kinds and doc topics are ignored
}

// Types are keyed by their name in lower case, so izurazadocument2d on the last fixture row meets
// the earlier IZurazaDocument2D. The later row replaces the node but not its position: the key
// stays fourth, before buttontypeenum, instead of moving to the end.
TEST(IndexTest, RepeatedTypeKeepsTheLaterNodeAtTheFirstPosition) {
  TempDir dir;
  const Index ix = fixture::read_fixture(dir);
  EXPECT_THAT(type_keys(ix), ElementsAre("iapplication", "izurazadocument", "izurazadocument3d", "izurazadocument2d",
                                         "buttontypeenum"));
  EXPECT_EQ((*ix.type_node("IZurazaDocument2D"))["typekind"], "coclass");
  // The candidate list holds the later node's name once.
  const auto nearest = ix.nearest_types("izurazadocument2d", 5);
  // Two hits would mean that the replaced row still had an entry beside the new one; the next
  // check makes sure the old spelling is gone.
  EXPECT_THAT(nearest, Contains("izurazadocument2d").Times(1));
  EXPECT_THAT(nearest, Not(Contains("IZurazaDocument2D")));
}

TEST(IndexTest, MemberNodesKeepEveryAccessorInFileOrder) {
  TempDir dir;
  const Index ix = fixture::read_fixture(dir);
  // The getter row is spelled IApplication.Visible and the setter row iapplication.visible, so one
  // lookup has to gather both under one key, whatever the spelling of the query.
  const auto& visible = ix.member_nodes("IAPPLICATION", "VISIBLE");
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0]["member_kind"], "property_get");
  EXPECT_EQ(visible[1]["member_kind"], "property_put");
  EXPECT_THAT(ix.member_nodes("IApplication", "Missing"), IsEmpty());
  // This list is sorted by name, unlike the file, where Visible comes before Documents. Capitals
  // sort before small letters, which puts Visible ahead of visible, and both spellings stay
  // although they share one member key.
  EXPECT_THAT(*ix.members_by_owner().find("iapplication"),
              ElementsAre("ActiveDocument", "Documents", "Quit", "Visible", "visible"));
}

TEST(IndexTest, EnumValuesResolveThroughTheirOwner) {
  TempDir dir;
  const Index ix = fixture::read_fixture(dir);
  // Without an enumeration the later definition wins; with one, only it is searched.
  ASSERT_NE(ix.enum_value_node("ksshared"), nullptr);
  EXPECT_EQ((*ix.enum_value_node("ksshared"))["value"], 8);
  EXPECT_EQ((*ix.enum_value_node("KSSHARED", "buttontypeenum"))["value"], 7);
  // LaterEnum exists but lacks this value, so the miss must not fall back to ButtonTypeEnum, where
  // ksCheckButton is defined. An unknown enumeration gives the same null.
  EXPECT_EQ(ix.enum_value_node("ksCheckButton", "LaterEnum"), nullptr);
  EXPECT_EQ(ix.enum_value_node("ksCheckButton", "NoSuchEnum"), nullptr);
  EXPECT_EQ(ix.enum_value_node("ksNothing"), nullptr);
}

TEST(IndexTest, NearestNamesCompareCaseSensitively) {
  TempDir dir;
  const Index ix = fixture::read_fixture(dir);
  // Both names have 12 characters and share the run "pplication" of 10, hence 2*10/(12+12), about
  // 0.83. Folding case would give 1.0.
  EXPECT_THAT(ix.nearest_types("iapplication"), ElementsAre("IApplication"));  // 20/24
  // The query has 22 characters. IZurazaDocument3D shares 16 of them (32/39, about 0.82) and
  // IZurazaDocument 14 (28/37, about 0.76). The lower-case izurazadocument2d shares only 12
  // (24/39, about 0.62), so it ranks behind the two that are asked for.
  EXPECT_THAT(ix.nearest_types("NoSuchZurazaDocument3D", 2), ElementsAre("IZurazaDocument3D", "IZurazaDocument"));
  // The owner is found ignoring case, while the member name is scored exactly: ActiveDocument
  // reaches 26/27 and Documents 16/22.
  EXPECT_THAT(ix.nearest_members("iAPPLICATION", "ActivDocument"), ElementsAre("ActiveDocument", "Documents"));
  EXPECT_THAT(ix.nearest_members("IUnknownOwner", "Visible"), IsEmpty());
  // A count below one is a caller's mistake and throws, whereas an unknown owner only yields an
  // empty list.
  EXPECT_THROW(ix.nearest_types("x", 0), std::invalid_argument);
  EXPECT_THROW(ix.nearest_members("IApplication", "x", -1), std::invalid_argument);
}

TEST(IndexTest, BlankFileAndDefaultIndexAnswerAbsent) {
  TempDir dir;
  // Lines of nothing but whitespace are skipped, including the CRLF and tab lines and the one
  // whose bytes lie outside ASCII. If one of them were parsed as a row, the load would throw.
  const Index blank = Index::read(fixture::write_nodes(dir, "\n  \r\n\t\n\xE3\x80\x80\n"));
  const Index empty;
  // A default-constructed Index must answer like one read from a file without rows, so the same
  // checks run on both.
  for (const Index* ix : {&blank, &empty}) {
    EXPECT_EQ(ix->type_node("IApplication"), nullptr);
    EXPECT_THAT(ix->member_nodes("IApplication", "Visible"), IsEmpty());
    EXPECT_EQ(ix->enum_value_node("ksShared"), nullptr);
    EXPECT_THAT(ix->nearest_types("IApplication"), IsEmpty());
    // Neither index was given a build surface, so the status is unknown and not kb_only.
    EXPECT_EQ(ix->build_status_for("type", {"IApplication"}), "unknown");
  }
}

TEST(IndexTest, ReadsCrLfFiles) {
  TempDir dir;
  // The type on the second row is the one looked up, which shows that the carriage return ending
  // the first row spoils neither that row nor the split between rows.
  const Index ix = Index::read(fixture::write_nodes(dir, "{\"kind\":\"type\",\"name\":\"IA\"}\r\n{\"kind\":\"type\",\"name\":\"IB\"}\r\n"));
  EXPECT_NE(ix.type_node("ib"), nullptr);
}

TEST(IndexTest, BadLinesStopTheLoad) {
  // Two cases begin with a valid row, so a good start does not rescue the file. In the last case
  // the bad byte sits inside a string: the JSON around it is intact and only the encoding is
  // wrong.
  const std::pair<const char*, std::string> cases[] = {
      {"array line", "{\"kind\":\"type\",\"name\":\"IA\"}\n[1, 2]\n"},
      {"not JSON", "{\"kind\":\"type\",\"name\":\"IA\"}\n{oops\n"},
      {"byte-order mark", "\xEF\xBB\xBF{\"kind\":\"type\",\"name\":\"IA\"}\n"},
      {"not UTF-8", "{\"kind\":\"type\",\"name\":\"I\xFF\"}\n"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    TempDir dir;
    EXPECT_THROW(Index::read(fixture::write_nodes(dir, text)), kb::KnowledgeBaseFormatError);
  }
  TempDir dir;
  // Trouble with the path itself raises system_error, which lets a caller tell it from malformed
  // rows.
  EXPECT_THROW(Index::read(dir.path() / "missing.jsonl"), std::system_error);
  EXPECT_THROW(Index::read(dir.path()), std::system_error);  // a folder
}

TEST(IndexTest, NodeRecordsReadBackTheFieldsAsWritten) {
  TempDir dir;
  const Index ix = Index::read(fixture::write_nodes(dir,
      R"({"kind":"enum_value","enum":"E","name":"a","value":1,"description":"first","dispid":7}
{"kind":"enum_value","enum":"E","name":"b","value":1.0}
{"kind":"enum_value","enum":"E","name":"c","value":"1","source_typelib":null}
{"kind":"member","owner":"I","name":"M","parameters":[{"name":"x","type":{"api_type":"E","typekind":"enum"}}]}
{"kind":"member","owner":"J","name":"M","parameters":[{"name":"x","type":{"api_type":"E","typekind":"enum"}}]}
)"));
  // 1, 1.0 and "1" stay three values although they compare equal as JSON numbers.
  EXPECT_EQ((*ix.enum_value_node("a", "E"))["value"].dump(), "1");
  EXPECT_EQ((*ix.enum_value_node("b", "E"))["value"].dump(), "1.0");
  EXPECT_EQ((*ix.enum_value_node("c", "E"))["value"].dump(), "\"1\"");
  EXPECT_EQ(kb::text_field(*ix.enum_value_node("a", "E"), "description"), "first");
  EXPECT_TRUE(kb::field(*ix.enum_value_node("b", "E"), "description").is_null());    // absent
  EXPECT_TRUE(kb::field(*ix.enum_value_node("c", "E"), "source_typelib").is_null());  // null
  // Null stands for a field the index knows but the row lacks or sets to null. The row did have a
  // dispid, so answering null here would pass a dropped value off as an absent one.
  EXPECT_THROW(kb::field(*ix.enum_value_node("a", "E"), "dispid"), std::logic_error);  // not kept
  // Equal values are stored once and shared by the records that hold them.
  const auto& i_m = ix.member_nodes("I", "M").front();
  const auto& j_m = ix.member_nodes("J", "M").front();
  // Addresses are compared, not contents: kb::field returns a reference, and the two members carry
  // equal parameters in separate rows.
  EXPECT_EQ(&kb::field(i_m, "parameters"), &kb::field(j_m, "parameters"));
  EXPECT_EQ(kb::field(i_m, "parameters").dump(), R"([{"name":"x","type":{"api_type":"E","typekind":"enum"}}])");
}

// Values are kept as text and built on their first read: threads racing to
// read a value first all get the one value, and values whose text would read
// back otherwise (a signed zero, a repeated key) come back as parsed.
TEST(IndexTest, NodeValuesBuiltOnFirstReadAreOneAndExact) {
  TempDir dir;
  const Index ix = Index::read(fixture::write_nodes(dir,
      R"({"kind":"enum_value","enum":"E","name":"z","value":-0}
{"kind":"member","owner":"I","name":"M","parameters":[{"name":"x","default":-0},{"name":"x","name":"y"}],"return_type":{"api_type":"T","api_type":"U"}}
)"));
  const auto& zero = (*ix.enum_value_node("z", "E"))["value"];
  // The parser keeps -0 as a signed integer, while the text 0 would come back unsigned.
  // is_number_integer accepts both kinds, so the second half is what reveals a lost sign.
  EXPECT_TRUE(zero.is_number_integer() && !zero.is_number_unsigned());
  const auto& member = ix.member_nodes("I", "M").front();
  // The expected values come from the parser instead of being spelled out, so the test itself does
  // not decide which of two repeated keys wins.
  const kb::Json expected_parameters = kb::parse_json_text(R"([{"name":"x","default":-0},{"name":"x","name":"y"}])").value();
  const kb::Json expected_return = kb::parse_json_text(R"({"api_type":"T","api_type":"U"})").value();

  constexpr int THREADS = 8;
  // Each thread writes only its own slot, and the vectors have their full size before the first
  // thread starts, so the writes need no lock.
  std::vector<const kb::Json*> parameters(THREADS), returns(THREADS);
  std::vector<std::thread> readers;
  for (int t = 0; t < THREADS; ++t) {
    // The loop changes t while threads are running, so it is captured by value. The rest are
    // references to locals that live past the joins below.
    readers.emplace_back([&, t] {
      parameters[t] = &kb::field(member, "parameters");
      returns[t] = &kb::field(member, "return_type");
    });
  }
  for (auto& reader : readers) reader.join();
  // Equal addresses show that all eight threads got one object, whichever of them asked first.
  for (int t = 1; t < THREADS; ++t) {
    EXPECT_EQ(parameters[t], parameters[0]);
    EXPECT_EQ(returns[t], returns[0]);
  }
  EXPECT_EQ(parameters[0]->dump(), expected_parameters.dump());
  // The dump prints 0 for -0 as well, so the number type has to be checked separately.
  EXPECT_FALSE((*parameters[0])[0]["default"].is_number_unsigned());
  EXPECT_EQ(returns[0]->dump(), expected_return.dump());
}

TEST(IndexTest, ALargeFileReadsAsOneWholeAndItsFirstBadLineIsNamed) {
  // Big enough to be parsed in parts; the repeated type keeps its first place
  // with the last node, across parts.
  std::string text = "{\"kind\":\"type\",\"name\":\"IFirst\",\"guid\":1}\n";
  // With this filler a member row takes roughly 450 bytes, so 20000 of them come to about 9 MB.
  const std::string filler(400, 'x');
  constexpr int MEMBERS = 20000;
  for (int i = 0; i < MEMBERS; ++i) {
    text += "{\"kind\":\"member\",\"owner\":\"IFirst\",\"name\":\"M" + std::to_string(i) + "\",\"doc\":\"" +
            filler + "\"}\n";
  }
  // Differs from the first row only in case, so both share one key, and the guid tells which node
  // was kept.
  text += "{\"kind\":\"type\",\"name\":\"ifirst\",\"guid\":2}\n";
  TempDir dir;
  const Index ix = Index::read(fixture::write_nodes(dir, text));
  ASSERT_EQ(ix.types().size(), 1u);
  EXPECT_EQ((*ix.type_node("IFirst"))["guid"], 2);
  EXPECT_EQ(ix.members_by_owner().find("ifirst")->size(), static_cast<std::size_t>(MEMBERS));
  std::vector<std::string> order;
  for (const auto& [key, nodes] : ix.members()) order.push_back(key.name);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(MEMBERS));
  // Samples from both ends and the middle would expose parts joined in the wrong order. Keys are
  // in lower case, so row M0 appears as m0.
  for (int i : {0, 1, MEMBERS / 2, MEMBERS - 1}) EXPECT_EQ(order[i], "m" + std::to_string(i));

  for (const int bad_line : {3, MEMBERS - 5}) {
    std::string broken = text;
    std::size_t at = 0;
    for (int line = 1; line < bad_line; ++line) at = broken.find('\n', at) + 1;
    broken.insert(at, "{oops\n");
    TempDir bad_dir;
    try {
      Index::read(fixture::write_nodes(bad_dir, broken));
      ADD_FAILURE() << "no error for line " << bad_line;
    } catch (const kb::KnowledgeBaseFormatError& e) {
      EXPECT_THAT(e.what(), ::testing::EndsWith(":" + std::to_string(bad_line) + ": not valid JSON"));
    }
  }
}

TEST(IndexTest, ReadsTheBuildSurfaceItIsGiven) {
  TempDir dir;
  const auto surface = dir.write("graph/build_surface.jsonl", "{\"key\":\"IApplication.Visible\"}\n");
  const Index ix = fixture::read_fixture(dir, build_drift::BuildSurface::load(surface));
  // Build keys match ignoring case. Quit is in the index but not in the surface, which gives
  // kb_only, and empty names give unknown even though a surface is loaded.
  EXPECT_EQ(ix.build_status_for("member", {"iapplication", "VISIBLE"}), "build_confirmed");
  EXPECT_EQ(ix.build_status_for("member", {"IApplication", "Quit"}), "kb_only");
  EXPECT_EQ(ix.build_status_for("member", {"", ""}), "unknown");
}

// The process index reads the settings once, so each scenario runs in a
// fresh process that installs settings of its own; it reports by exit code.
void use_knowledge_base(const std::filesystem::path& kb) {
  // The settings are built from a map with this one variable in place of the real environment, so
  // the scenario decides which folder is used.
  config::override_settings(
      config::Settings::from_environment(brevane::runtime::env_from_map({{"ZURAZA_KB", kb.string()}}), kb));
}

// The exit codes tell failures apart: 1 when the load did not throw twice or left an index behind,
// 2 when later calls do not give the same object, 3 when the type is missing, 4 when the build
// surface was not picked up.
int failed_load_is_retried_and_success_is_kept() {
  TempDir dir;
  use_knowledge_base(dir.path());
  int failures = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      process_index();
    } catch (const config::KnowledgeBaseNotFound&) {
      ++failures;
    }
  }
  if (failures != 2 || loaded_process_index() != nullptr) return 1;
  // Both files go into the folder the settings already name, so the next call can succeed without
  // installing new settings.
  fixture::write_nodes(dir);
  dir.write("graph/build_surface.jsonl", "{\"key\":\"IApplication\"}\n");
  const Index& ix = process_index();
  if (&ix != &process_index() || loaded_process_index() != &ix) return 2;
  if (ix.type_node("IApplication") == nullptr) return 3;
  return ix.build_status_for("type", {"IApplication"}) == "build_confirmed" ? 0 : 4;
}

// Index::load first demands a nodes file in the configured folder and then reads the path it was
// given. The first call therefore fails although `nodes` exists. The second finds IApplication
// from `nodes` and not IOnlyHere from the configured folder. Exit code 1 means the first call did
// not throw, 2 that the wrong file was read.
int load_checks_the_configured_nodes_file_whatever_the_path() {
  TempDir configured;
  TempDir other;
  use_knowledge_base(configured.path());
  const auto nodes = fixture::write_nodes(other);
  try {
    Index::load(nodes);
    return 1;
  } catch (const config::KnowledgeBaseNotFound&) {
  }
  fixture::write_nodes(configured, "{\"kind\":\"type\",\"name\":\"IOnlyHere\"}\n");
  const Index ix = Index::load(nodes);
  return ix.type_node("IApplication") != nullptr && ix.type_node("IOnlyHere") == nullptr ? 0 : 2;
}

TEST(ProcessIndexTest, FailedLoadIsRetriedAndSuccessIsKept) {
  // The threadsafe style starts the test binary afresh for the child, so no index or settings from
  // earlier tests are present; a plain fork would copy them. GoogleTest restores its flags after
  // each test, so each of these tests sets the style itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit runs in the child and turns the scenario's return value into the exit code, where 0
  // is the pass.
  EXPECT_EXIT(std::exit(failed_load_is_retried_and_success_is_kept()), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessIndexTest, LoadChecksTheConfiguredNodesFileWhateverThePath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(load_checks_the_configured_nodes_file_whatever_the_path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace serve::verify
