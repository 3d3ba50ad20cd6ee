/*
 * Checks how groups of named constants are read from a file with one JSON object per line, and
 * what is derived from them: records, name suggestions, matches for a task text and validators for
 * call arguments. The fixture writes one shared table to a temporary folder and reads it anew for
 * each test, so tests cannot affect one another. Separate tests cover repeated names and paths
 * that cannot be read. The last test runs the module-level functions in a process of its own,
 * because they keep what they read first.
 */
#include "serve/index/app_const.h"

#include "brevane/text/json_text.h"
#include "serve/foundation/config.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::app_const {
namespace {

using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Mixes usable groups with faulty input on purpose: a number among the aliases, applicable_apis
// entries with wrongly typed fields, a value given as text, two names for the value 2, and whole
// lines that are blank, not JSON, not an object or without a usable name. The order of the groups
// matters too, since several tests expect results in file order.
const char* const CONSTANTS = R"({"name":"ZurazaStampCellEnum","version":"1","source":"curated","aliases":["штамп",5,"stamp cell"],"applicable_apis":[{"method":"SetCell","arg_index":0,"receiver_contains":["Stamp","TITLE"],"description":null},{"method":7,"arg_index":0,"receiver_contains":["x"]},{"method":"Bad","arg_index":"0","receiver_contains":["x"]},"not an object"],"values":[{"name":"Author","value":1,"description":"Разработал","aliases":["разраб"]},{"name":"Checker","value":2,"description":"Checked by the author's lead"},{"name":"Odd","value":"3"},{"name":"Dup","value":2}],"extra":1}

not json
{"name":""}
{"name":null}
{"name":0}
{"version":"no name"}
[1,2]
{"name":"HatchStyle","aliases":["штриховка"],"applicable_apis":[{"method":"SetHatch","arg_index":1,"receiver_contains":["Hatch"]}],"values":[{"name":"Solid","value":0,"aliases":["сплошная"]}]}
{"name":"NoInts","applicable_apis":[{"method":"M","arg_index":2}],"values":[{"name":"x","value":"a"}]}
{"name":"LetterGroup","aliases":["q"],"values":[]}
{"name":"StampKind","values":"not a list"}
)";

class AppConstantsTest : public ::testing::Test {
 protected:
  AppConstantsTest() : constants_(AppConstants::read(dir_.write("app_kb/app_constants.jsonl", CONSTANTS))) {}

  // Reduces the matches to their group names in the order returned, which is all that the matching
  // tests compare.
  std::vector<std::string> relevant_names(std::string_view text, std::size_t limit = 3) const {
    std::vector<std::string> names;
    for (const auto& record : constants_.relevant_app_consts(text, limit)) names.push_back(record.group.name);
    return names;
  }

  // Must stay declared before constants_: members are initialized in declaration order, and the
  // initializer of constants_ writes its file into this folder.
  TempDir dir_;
  AppConstants constants_;
};

// Groups are keyed by their lower-cased name and keep file order. A name is enough to be kept:
// lettergroup has no values and stampkind has a malformed list.
TEST_F(AppConstantsTest, SkipsLinesWithoutAUsableName) {
  std::vector<std::string> keys;
  for (const auto& [key, group] : constants_.groups()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("zurazastampcellenum", "hatchstyle", "noints", "lettergroup", "stampkind"));
}

// Shows what reading drops and what it keeps. The alias 5, the applicable_apis entry that is not
// an object and the unknown field "extra" disappear, while objects with wrongly typed fields stay
// as written. The count is appended last and equals the 4 values listed.
TEST_F(AppConstantsTest, RecordKeepsItsFieldsInOrder) {
  const auto record = constants_.app_const_record("zurazastampcellenum");
  ASSERT_TRUE(record);
  EXPECT_EQ(brevane::text::dumps(record->to_json()),
            R"({"name": "ZurazaStampCellEnum", "version": "1", "source": "curated", "aliases": ["штамп", "stamp cell"], )"
            R"("applicable_apis": [{"method": "SetCell", "arg_index": 0, "receiver_contains": ["Stamp", "TITLE"], "description": null}, )"
            R"({"method": 7, "arg_index": 0, "receiver_contains": ["x"]}, {"method": "Bad", "arg_index": "0", "receiver_contains": ["x"]}], )"
            R"("values": [{"name": "Author", "value": 1, "description": "Разработал", "aliases": ["разраб"]}, )"
            R"({"name": "Checker", "value": 2, "description": "Checked by the author's lead"}, {"name": "Odd", "value": "3"}, )"
            R"({"name": "Dup", "value": 2}], "count": 4})");
  // Missing fields come out as null or as empty lists, and a "values" that is not a list is
  // treated as empty.
  EXPECT_EQ(brevane::text::dumps(constants_.app_const_record("StampKind")->to_json()),
            R"({"name": "StampKind", "version": null, "source": null, "aliases": [], "applicable_apis": [], "values": [], "count": 0})");
  // Lookup ignores case but does not trim, so the leading space makes this another name.
  EXPECT_FALSE(constants_.app_const_record(" ZurazaStampCellEnum"));
  EXPECT_FALSE(constants_.app_const_record(""));
}

TEST_F(AppConstantsTest, ContainsFiltersByNameOrDescription) {
  // Also checks that the count follows the filter. The record is dereferenced without a check, so
  // a known group must give a record even when no value matches.
  const auto values_of = [&](std::string_view contains) {
    std::vector<std::string> names;
    const auto record = constants_.app_const_record("ZurazaStampCellEnum", contains);
    for (const auto& value : record->group.values) names.push_back(value["name"]);
    EXPECT_EQ(record->count, names.size());
    return names;
  };
  // Author matches by name, Checker through "author's" in its description.
  EXPECT_THAT(values_of("AUTHOR"), ElementsAre("Author", "Checker"));
  // Case is ignored for Cyrillic as well; the match is in the description of Author.
  EXPECT_THAT(values_of("РАЗРАБОТАЛ"), ElementsAre("Author"));
  EXPECT_THAT(values_of(""), ElementsAre("Author", "Checker", "Odd", "Dup"));
  EXPECT_THAT(values_of("nothing"), IsEmpty());
}

TEST_F(AppConstantsTest, TaskMatchingUsesNamesAndAliasesAsSubstrings) {
  EXPECT_THAT(relevant_names(""), IsEmpty());
  EXPECT_THAT(relevant_names("заполнить ШТАМП"), ElementsAre("ZurazaStampCellEnum"));
  EXPECT_THAT(relevant_names("the Checker cell"), ElementsAre("ZurazaStampCellEnum"));
  EXPECT_THAT(relevant_names("сплошная заливка"), ElementsAre("HatchStyle"));
  // "hatchstyle" is found inside "hatchstyles", and the one-letter alias "q" inside "quick": terms
  // need not be whole words.
  EXPECT_THAT(relevant_names("a quick hatchstyles test"), ElementsAre("HatchStyle", "LetterGroup"));
  // Four groups match here, StampKind being the last; the default limit of 3 cuts it off.
  EXPECT_THAT(relevant_names("author or dup, hatchstyle, quick, stampkind"),
              ElementsAre("ZurazaStampCellEnum", "HatchStyle", "LetterGroup"));
  EXPECT_THAT(relevant_names("author or dup, hatchstyle, quick, stampkind", 0), IsEmpty());
  EXPECT_THAT(relevant_names("by the lead"), IsEmpty());  // descriptions are not terms
}

TEST_F(AppConstantsTest, NearestNamesPreferContainingThenCloseLength) {
  // An empty query keeps file order; ranked by length, the short NoInts would not stand third.
  EXPECT_THAT(constants_.nearest_app_consts(""),
              ElementsAre("ZurazaStampCellEnum", "HatchStyle", "NoInts", "LetterGroup", "StampKind"));
  EXPECT_THAT(constants_.nearest_app_consts("", 2), ElementsAre("ZurazaStampCellEnum", "HatchStyle"));
  // The two names containing "stamp" come first, by difference in length from the 5 letters asked
  // for: 9 gives 4, 19 gives 14. The others follow by the same measure: NoInts 1, HatchStyle 5,
  // LetterGroup 6.
  EXPECT_THAT(constants_.nearest_app_consts("STAMP"),
              ElementsAre("StampKind", "ZurazaStampCellEnum", "NoInts", "HatchStyle", "LetterGroup"));
}

TEST_F(AppConstantsTest, ValuesNamesAndValidators) {
  // Of 1, 2, "3" and 2, the text value is left out and the repeated 2 appears once.
  EXPECT_THAT(constants_.valid_values("zurazastampcellenum"), ElementsAre(1, 2));
  // Checker and Dup share the value 2, and the later name wins.
  EXPECT_THAT(constants_.value_names("ZurazaStampCellEnum"),
              ElementsAre(std::pair<const std::int64_t, std::string>{1, "Author"},
                          std::pair<const std::int64_t, std::string>{2, "Dup"}));
  EXPECT_THAT(constants_.valid_values("Missing"), IsEmpty());

  // An entry needs a text method and an integer arg_index to give a row, so of the first group's
  // four entries only SetCell remains. HatchStyle and NoInts add one each.
  const auto rows = constants_.validators();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].constant, "ZurazaStampCellEnum");
  EXPECT_EQ(rows[0].method, "SetCell");
  EXPECT_EQ(rows[0].arg_index, 0);
  // Receiver fragments are lower-cased, unlike in the record, where "TITLE" keeps its case.
  EXPECT_THAT(rows[0].receiver_contains, ElementsAre("stamp", "title"));
  EXPECT_THAT(rows[0].allowed, ElementsAre(1, 2));
  EXPECT_EQ(rows[0].names.at(2), "Dup");
  EXPECT_EQ(rows[1].method, "SetHatch");
  EXPECT_EQ(rows[2].constant, "NoInts");
  // A row is made even without receiver fragments or integer values; its lists are then empty.
  EXPECT_THAT(rows[2].receiver_contains, IsEmpty());
  EXPECT_THAT(rows[2].allowed, IsEmpty());
  EXPECT_THAT(rows[2].names, IsEmpty());
}

// Names that differ only in case are one group. The later line takes over the first position with
// its own spelling, and its values replace the earlier ones instead of being merged: 1 is gone.
TEST(AppConstantsReadTest, LaterGroupOfTheSameNameReplacesInPlace) {
  TempDir dir;
  const auto constants = AppConstants::read(dir.write("c.jsonl",
                                                      "{\"name\":\"Alpha\",\"values\":[{\"name\":\"a\",\"value\":1}]}\n"
                                                      "{\"name\":\"Beta\"}\n"
                                                      "{\"name\":\"ALPHA\",\"values\":[{\"name\":\"b\",\"value\":2}]}\n"));
  EXPECT_THAT(constants.nearest_app_consts(""), ElementsAre("ALPHA", "Beta"));
  EXPECT_THAT(constants.valid_values("alpha"), ElementsAre(2));
}

TEST(AppConstantsReadTest, MissingOrUnreadableFileIsEmpty) {
  TempDir dir;
  // A folder under the file's name exists but cannot be read as a file; it must give the same
  // empty result as a missing path.
  std::filesystem::create_directories(dir.path() / "folder.jsonl");
  for (const auto& path : {dir.path() / "missing.jsonl", dir.path() / "folder.jsonl"}) {
    const auto constants = AppConstants::read(path);
    EXPECT_TRUE(constants.groups().empty());
    EXPECT_FALSE(constants.app_const_record("Alpha"));
    EXPECT_THAT(constants.relevant_app_consts("alpha"), IsEmpty());
    EXPECT_THAT(constants.nearest_app_consts(""), IsEmpty());
    EXPECT_THAT(constants.validators(), IsEmpty());
    EXPECT_THAT(constants.value_names("Alpha"), IsEmpty());
  }
}

// The module-level functions read KB_DIR/app_kb/app_constants.jsonl once;
// run in a fresh process that installs its own settings.
int module_functions_read_the_configured_file_once() {
  // Returns a code from 1 to 4 for the step that failed, so the exit status tells which one.
  // Returning it, rather than exiting here, lets the temporary folder be removed first, since
  // std::exit does not destroy local objects.
  TempDir dir;
  config::override_settings(
      config::Settings::from_environment(brevane::runtime::env_from_map({{"ZURAZA_KB", dir.path().string()}}), dir.path()));
  if (APP_KB_DIR() != dir.path() / "app_kb" || APP_CONSTANTS() != dir.path() / "app_kb" / "app_constants.jsonl") return 1;
  // Must be written before the first lookup, because that lookup fixes the contents for the rest
  // of the process.
  dir.write("app_kb/app_constants.jsonl", CONSTANTS);
  if (!app_const_record("HatchStyle") || validators().size() != 3) return 2;
  dir.write("app_kb/app_constants.jsonl", "{\"name\":\"Other\"}\n");
  // A second read would find "Other" and list one name instead of the five from the first file.
  if (app_const_record("Other") || nearest_app_consts("").size() != 5) return 3;  // cached
  return relevant_app_consts("hatchstyle").size() == 1 && valid_values("HatchStyle").size() == 1 &&
                 value_names("HatchStyle").at(0) == "Solid"
             ? 0
             : 4;
}

TEST(AppConstantsModuleTest, ReadsTheConfiguredFileOnce) {
  // The threadsafe style runs the test binary again for the child, so it does not inherit settings
  // or cached constants from tests that ran earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(module_functions_read_the_configured_file_once()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace serve::app_const
