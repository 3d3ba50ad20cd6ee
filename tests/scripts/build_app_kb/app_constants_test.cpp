/*
 * Exercises the app-constants builder from both ends: build reads a JSON source, normalises its
 * groups and writes one compact line per group, while validate reads such lines back and checks
 * them again. Most fault cases start from one valid group and alter a single spot, which ties the
 * expected message to that change. Faults surface as AppConstantsError, and its text is compared
 * from the start because parser details may follow.
 */
#include "scripts/build_app_kb/app_constants.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

using namespace scripts::build_app_kb;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// One valid group; cases below change one thing in it.
Json base_group() {
  // The padded name, blank aliases and extra key give the normaliser something to trim or drop,
  // and the Cyrillic name shows whether non-ASCII text is written unescaped.
  return Json::parse(R"({
    "name": " Alpha ", "version": "1", "source": "s", "extra": 1,
    "aliases": [" A ", "", "  "],
    "applicable_apis": [{"method": "Text", "arg_index": 0, "receiver_contains": ["stamp"]}],
    "values": [{"name": "one", "value": 1, "description": {"z": 1, "a": 2}},
               {"name": "минус", "value": -2, "aliases": ["m"]}]
  })");
}

// Takes any JSON as groups without checking it, so faulty groups reach the builder unchanged.
Json source_with(const Json& groups) { return Json{{"schema_version", 1}, {"groups", groups}}; }

// The message of the failed build, or "" when it succeeds.
std::string build_error(const TempDir& dir, const std::string& source_text) {
  // Each call overwrites the same src.json, which is why the expected messages can share one path.
  const auto source = dir.write("src.json", source_text);
  try {
    // The "out" folder is not created here, so its existence afterwards tells whether build got as
    // far as writing.
    build(source, dir.path() / "out" / "app_constants.jsonl");
    return "";
  } catch (const AppConstantsError& error) {
    return error.what();
  }
}

}  // namespace

TEST(AppConstantsBuilder, BuildNormalisesAndWritesCompactLines) {
  TempDir dir;
  Json second = base_group();
  second["name"] = "Beta";
  // An empty API list is valid, whereas an absent or null one is refused in the fault cases below.
  second["applicable_apis"] = Json::array();
  second["values"] = Json::parse(R"([{"value": 1, "name": "one", "description": "  kept  "}])");
  const auto source = dir.write("src.json", source_with(Json::array({base_group(), second})).dump());
  // Neither a nor b exists yet, so build has to create the parent folders.
  const auto out = dir.path() / "a" / "b" / "app_constants.jsonl";
  const auto records = build(source, out);
  ASSERT_EQ(records.size(), 2u);
  // Two values from Alpha and one from Beta. Both groups use the name "one" and the value 1, which
  // is allowed because uniqueness holds within a group.
  EXPECT_EQ(value_count(records), 3u);
  // Compares bytes, so key order and spacing count too. The extra key is gone, the aliases shrink
  // to "A", absent optional fields become null or an empty list, and descriptions stay as given,
  // with key order and outer spaces kept.
  EXPECT_EQ(read_file(out),
            R"({"name":"Alpha","version":"1","source":"s","aliases":["A"],"applicable_apis":[{"receiver_contains":["stamp"],"method":"Text","arg_index":0,"description":null}],"values":[{"name":"one","value":1,"description":{"z":1,"a":2},"aliases":[]},{"name":"минус","value":-2,"description":null,"aliases":["m"]}]})"
            "\n"
            R"({"name":"Beta","version":"1","source":"s","aliases":["A"],"applicable_apis":[],"values":[{"name":"one","value":1,"description":"  kept  ","aliases":[]}]})"
            "\n");
}

TEST(AppConstantsBuilder, BuildRefusesEachFaultWithItsMessage) {
  TempDir dir;
  const std::string src = (dir.path() / "src.json").string();
  // Returns the source text for one altered group, starting from a fresh copy on each call. A
  // discarded value means erase the key; cutting off the leading slash makes that work for
  // top-level keys only.
  auto with = [](const std::string& pointer, const Json& value) {
    Json group = base_group();
    if (value.is_discarded()) group.erase(pointer.substr(1));
    else group[Json::json_pointer(pointer)] = value;
    return source_with(Json::array({group})).dump();
  };
  // A discarded value serves as the removal marker because null is itself one of the values under
  // test.
  const Json removed(Json::value_t::discarded);
  Json alpha_again = base_group();
  // Trimming and ignoring case make this equal to "Alpha", and the message quotes the trimmed
  // later spelling.
  alpha_again["name"] = "  alpha ";
  // Pairs a source text with the start of its message. Some rows break two rules and so fix the
  // order of checks: the schema version comes before the groups, and a repeated number is reported
  // before a repeated name. Version 1.0 passes as 1, while a constant of 1.0 is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", src + ": invalid JSON: "},
      {"\xEF\xBB\xBF" + source_with(Json::array({base_group()})).dump(), src + ": invalid JSON: Unexpected UTF-8 BOM"},
      {"[]", src + ": source root must be an object"},
      {R"({"schema_version": "1", "groups": [{}]})", src + ": schema_version must be 1"},
      {R"({"schema_version": 2, "groups": [{}]})", src + ": schema_version must be 1"},
      {R"({"groups": [{}]})", src + ": schema_version must be 1"},
      {R"({"schema_version": 1, "groups": {}})", src + ": groups must be a non-empty list"},
      {R"({"schema_version": 1.0, "groups": []})", src + ": groups must be a non-empty list"},
      {R"({"schema_version": 1, "groups": [3]})", "groups[0]: must be an object"},
      {with("/name", "  "), "groups[0]: missing name"},
      {with("/version", 1), "groups[0]: missing version"},
      {with("/source", removed), "groups[0]: missing source"},
      {with("/aliases", "A"), "groups[0]: expected list[str]"},
      {with("/applicable_apis", removed), "groups[0]: missing applicable_apis"},
      {with("/applicable_apis", nullptr), "groups[0]: missing applicable_apis"},
      {with("/applicable_apis", "x"), "groups[0]: applicable_apis must be a list"},
      {with("/applicable_apis/0", 1), "groups[0].applicable_apis[0]: must be an object"},
      {with("/applicable_apis/0/method", ""), "groups[0].applicable_apis[0]: missing method"},
      {with("/applicable_apis/0/arg_index", -1), "groups[0].applicable_apis[0]: arg_index must be non-negative int"},
      {with("/applicable_apis/0/arg_index", 1.5), "groups[0].applicable_apis[0]: arg_index must be non-negative int"},
      {with("/applicable_apis/0/arg_index", "1"), "groups[0].applicable_apis[0]: arg_index must be non-negative int"},
      {with("/applicable_apis/0/receiver_contains", Json::array({" "})),
       "groups[0].applicable_apis[0]: receiver_contains must be non-empty"},
      {with("/applicable_apis/0/receiver_contains", "stamp"), "groups[0].applicable_apis[0]: expected list[str]"},
      {with("/values", Json::array()), "groups[0]: values must be a non-empty list"},
      {with("/values/1", "x"), "groups[0].values[1]: must be an object"},
      {with("/values/1/name", nullptr), "groups[0].values[1]: missing name"},
      {with("/values/1/value", 1.0), "groups[0].values[1]: value must be int"},
      {with("/values/1/value", true), "groups[0].values[1]: value must be int"},
      {with("/values/1/value", 1), "groups[0]: duplicate numeric constant 1"},
      {with("/values/1/name", " ONE "), "groups[0]: duplicate constant name ONE"},
      {with("/values/1", Json{{"name", "one"}, {"value", 1}}), "groups[0]: duplicate numeric constant 1"},
      {with("/values/1/aliases", Json::array({1})), "groups[0].values[1]: expected list[str]"},
      {source_with(Json::array({base_group(), alpha_again})).dump(), "duplicate group name alpha"},
  };
  for (const auto& [text, message] : cases) {
    const std::string error = build_error(dir, text);
    // A build that succeeds returns an empty string, which fails this check since no expected
    // message is empty.
    EXPECT_TRUE(error.starts_with(message)) << "got: " << error << "\nwant: " << message;
    // The temporary directory is shared by all cases, so a folder left by one would also fail
    // those after it.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out")) << message;
  }
}

TEST(AppConstantsBuilder, CheckLocatesByLineAndRefusesRepeatedGroupNames) {
  TempDir dir;
  // The second argument is the group's index for error messages. The dump has no line breaks, so
  // it forms one record line.
  const std::string line = normalize_group(base_group(), 0).dump();
  Json other = normalize_group(base_group(), 0);
  other["name"] = "Beta";
  // The blank first line, the CRLF ending and the line holding only spaces are all tolerated,
  // leaving two records.
  const auto good = dir.write("good.jsonl", "\n" + line + "\r\n  \n" + other.dump() + "\n");
  const auto records = validate(good);
  ASSERT_EQ(records.size(), 2u);
  // A record that is already normalised comes back unchanged.
  EXPECT_EQ(records[0], Json::parse(line));
  // An empty file is valid here, although build refuses an empty group list.
  EXPECT_TRUE(validate(dir.write("empty.jsonl", "")).empty());

  const std::string path = (dir.path() / "bad.jsonl").string();
  Json faulty = other;
  faulty["values"] = Json::array();
  Json repeated = other;
  repeated["name"] = "ALPHA";
  // Positions are physical line numbers counted from 1, blank lines included. The faulty group
  // follows one record and three blank lines, so it is groups[5], not groups[1].
  const std::vector<std::pair<std::string, std::string>> cases = {
      {line + "\n\n\n\n" + faulty.dump() + "\n", "groups[5]: values must be a non-empty list"},
      {line + "\n{oops\n", path + ":2: invalid JSON: "},
      {"\xEF\xBB\xBF" + line + "\n", path + ":1: invalid JSON: Unexpected UTF-8 BOM"},
      {"[1]\n", path + ":1: record must be an object"},
      {line + "\n" + repeated.dump() + "\n", "duplicate group name ALPHA"},
  };
  for (const auto& [text, message] : cases) {
    dir.write("bad.jsonl", text);
    try {
      validate(path);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << message;
    } catch (const AppConstantsError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(message)) << error.what();
    }
  }
}
