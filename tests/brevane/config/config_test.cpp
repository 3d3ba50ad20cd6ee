/*
 * Checks how a Config is read from environment variables, loaded from and saved to a JSON file,
 * and turned into dictionaries. Environments are maps wrapped by env_of, and error_of turns a
 * thrown exception into its message so that the wording can be compared. The file tests work
 * inside a TempDir and hand save a RecordingStore, whose entries show which tokens were moved out
 * of the file. One test changes the current folder of the whole process and puts it back before
 * its assertions.
 */
#include "brevane/config/config.h"

#include "brevane/config/secrets.h"
#include "recording_store.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

namespace brevane::config {
namespace {

using testing_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

runtime::EnvLookup env_of(std::map<std::string, std::string> values) {
  return runtime::env_from_map(std::move(values));
}

// Returns the message of the std::exception that the call throws. A call that returns normally
// gives a marker text instead, so a missing failure shows up as a readable mismatch.
template <typename Call>
std::string error_of(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(EnvReaders, IntegersSwitchesAndUrls) {
  // Zero falls back to 60 just as empty or unreadable text does, while -5 is kept, so the fallback
  // is not a lower bound. Spaces around the number are dropped, and 1_000 reads as 1000.
  const std::vector<std::pair<std::string, std::int64_t>> timeouts = {
      {"0", 60}, {"-5", -5}, {" 45 ", 45}, {"4.5", 60}, {"0x10", 60}, {"ten", 60}, {"1_000", 1000}, {"", 60}};
  for (const auto& [value, expected] : timeouts) {
    EXPECT_EQ(Config::from_env(env_of({{"ZURAZA_TIMEOUT_S", value}})).timeout_s, expected) << value;
  }
  EXPECT_TRUE(Config::from_env(env_of({{"ZURAZA_SDK_CACHE", "Yes"}})).cache_enabled);
  EXPECT_FALSE(Config::from_env(env_of({{"ZURAZA_SDK_CACHE", "OFF"}})).cache_enabled);
  EXPECT_FALSE(Config::from_env(env_of({{"ZURAZA_SDK_CACHE", ""}})).cache_enabled);
  // Unlike the timeout, a switch that cannot be read is an error. A single space fails although
  // the empty text above reads as false.
  for (const std::string bad : {" ", "2", "maybe"}) {
    EXPECT_EQ(error_of([&] { Config::from_env(env_of({{"ZURAZA_SDK_CACHE", bad}})); }),
              "ZURAZA_SDK_CACHE must be a boolean value");
  }
  // Blank text is recognised before slashes are cut: "   " gives the default, while "/" is not
  // blank, loses its slash and ends as empty text.
  const std::vector<std::pair<std::optional<std::string>, std::string>> urls = {
      {"  http://127.0.0.1:9000//  ", "http://127.0.0.1:9000"},
      {std::nullopt, DEFAULT_HOSTED_URL},
      {"", DEFAULT_HOSTED_URL},
      {"   ", DEFAULT_HOSTED_URL},
      {"/", ""},
  };
  for (const auto& [value, expected] : urls) {
    std::map<std::string, std::string> vars;
    if (value) vars["ZURAZA_CONTEXT_URL"] = *value;
    EXPECT_EQ(Config::from_env(env_of(vars)).hosted_url, expected) << value.value_or("<unset>");
  }
}

TEST(EnvReaders, EmptyTextsAreKeptWhereTakenUnchanged) {
  // Empty text replaces the backend's default, and it makes the key present but empty, which
  // redaction then shows as empty.
  const Config config = Config::from_env(env_of({{"ZURAZA_RETRIEVAL_BACKEND", ""}, {"ZURAZA_API_KEY", ""}}));
  EXPECT_EQ(config.retrieval_backend, "");
  EXPECT_EQ(config.api_key, "");
  EXPECT_EQ(config.redacted_dict()["api_key"], "");
  EXPECT_EQ(Config::from_env(env_of({})), Config());
}

TEST(ConfigPaths, ApplicationDataFolderAndFallbacks) {
  EXPECT_EQ(default_config_path(env_of({{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}})),
            "/x/conf/BREVANE/config.json");
  // An empty XDG_CONFIG_HOME counts as unset, so the path is built from HOME.
  EXPECT_EQ(default_config_path(env_of({{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}})),
            "/home/u/.config/BREVANE/config.json");
  EXPECT_EQ(default_cache_dir(env_of({{"HOME", "/home/u"}})), "/home/u/.config/BREVANE/cache");
  EXPECT_EQ(default_config_path(env_of({})).filename(), "config.json");
  EXPECT_EQ(default_config_path(env_of({})).parent_path().filename(), ".brevane");
}

TEST(ConfigFile, LoadingMissingMarkedAndBrokenFiles) {
  TempDir temp;
  const fs::path path = temp.path() / "config.json";
  // A missing file reads as the defaults, and loading must not create it.
  EXPECT_EQ(Config::load(path), Config());
  EXPECT_FALSE(fs::exists(path));

  // The text starts with a UTF-8 byte order mark, which the loader has to skip. A zero timeout is
  // kept here, unlike zero in the variable, and null gives a field its default.
  temp.write("config.json", "\xEF\xBB\xBF{\"timeout_s\": 0, \"hosted_url\": null, \"chat_hf\": \"x/y\"}");
  const Config loaded = Config::load(path);
  EXPECT_EQ(loaded.timeout_s, 0);
  EXPECT_EQ(loaded.hosted_url, DEFAULT_HOSTED_URL);

  temp.write("config.json", "[]");
  EXPECT_EQ(error_of([&] { Config::load(path); }), "config must be a JSON object: " + path.string());
  temp.write("config.json", "{");
  EXPECT_THAT(error_of([&] { Config::load(path); }), StartsWith("config is not valid JSON: " + path.string()));
  temp.write("config.json", R"({"timeout_s": "60"})");
  // Variables are text and get parsed, but the file is typed: a quoted number is refused.
  EXPECT_EQ(error_of([&] { Config::load(path); }), "config value of 'timeout_s' must be an integer");
  EXPECT_EQ(Config::load(temp.path()), Config()) << "a folder in its place reads as no file";
}

TEST(ConfigFile, SavingMovesTokensToTheStoreAndWritesTheLayout) {
  TempDir temp;
  // Neither folder exists yet, so save has to create both.
  const fs::path path = temp.path() / "new" / "folder" / "config.json";
  RecordingStore store;
  Config config;
  config.api_key = "key-ключ";
  // An empty token is written as null like the others but gets no store entry, which is why the
  // map below holds one pair.
  config.admin_token = "";
  config.app_dir = "/opt/Приложение";
  config.hosted_url = "http://127.0.0.1:9000";
  EXPECT_EQ(config.save(path, &store), path);
  EXPECT_EQ(store.entries, (std::map<std::string, std::string>{{"BREVANE/api_key", "key-ключ"}}));
  // The whole text is compared, which fixes the key order, the indent, the unescaped non-ASCII
  // letters and the final newline.
  EXPECT_EQ(testing_support::read_file(path),
            "{\n  \"hosted_url\": \"http://127.0.0.1:9000\",\n  \"runner_url\": \"http://127.0.0.1:8765\",\n"
            "  \"api_key\": null,\n  \"runner_token\": null,\n  \"admin_token\": null,\n"
            "  \"retrieval_backend\": \"hybrid\",\n  \"embedding_model\": \"embeddinggemma-300M\",\n"
            "  \"session_id\": null,\n  \"timeout_s\": 60,\n  \"runner_timeout_s\": 120,\n"
            "  \"cache_enabled\": false,\n  \"cache_ttl_s\": 300,\n  \"cache_dir\": null,\n"
            "  \"app_dir\": \"/opt/Приложение\"\n}\n");
  Config expected = config;
  expected.api_key = std::nullopt;
  expected.admin_token = std::nullopt;
  EXPECT_EQ(Config::load(path), expected);
  EXPECT_EQ(config.api_key, "key-ключ") << "saving leaves the record as it was";
}

TEST(ConfigFile, SavingKeepsKeysItDoesNotKnowAndReplacesTheFileWhole) {
  TempDir temp;
  const fs::path path = temp.write("config.json",
                                   "{\"chat_hf\": \"org/chat-GGUF\", \"timeout_s\": 5, \"api_key\": \"old\","
                                   " \"embed_hf\": {\"repo\": \"org/embed\"}}");
  ::chmod(path.c_str(), 0640);
  RecordingStore store;
  Config config = Config::load(path);
  config.timeout_s = 90;
  config.save(path, &store);
  const Json saved = Json::parse(testing_support::read_file(path));
  EXPECT_EQ(saved["chat_hf"], "org/chat-GGUF");
  EXPECT_EQ(saved["embed_hf"]["repo"], "org/embed");
  EXPECT_EQ(saved["timeout_s"], 90);
  EXPECT_TRUE(saved["api_key"].is_null()) << "tokens never stay in the file";
  EXPECT_EQ(store.entries["BREVANE/api_key"], "old");
  // This needs Json to keep insertion order; with sorted keys the last one would be timeout_s.
  EXPECT_EQ(std::prev(saved.end()).key(), "embed_hf") << "unknown keys follow the fourteen fields";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits, which st_mode holds as well.
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "the file keeps its mode";
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "no temporary file is left behind";
  }
}

TEST(ConfigFile, FailuresLeaveTheFileUntouched) {
  TempDir temp;
  RecordingStore store;
  store.fail = true;
  Config config;
  config.runner_token = "t";
  const fs::path path = temp.path() / "sub" / "config.json";
  // The store's failure has to surface before any folder is made, so not even "sub" may exist
  // afterwards.
  EXPECT_EQ(error_of([&] { config.save(path, &store); }), "store failed with error 5");
  EXPECT_FALSE(fs::exists(path.parent_path()));

  const fs::path broken = temp.write("broken/config.json", "{ not json");
  store.fail = false;
  // The existing file is read before the store is touched, because its unknown keys must be
  // carried over. Storing first would leave a token behind after a save that failed.
  EXPECT_THAT(error_of([&] { config.save(broken, &store); }), StartsWith("config is not valid JSON"));
  EXPECT_EQ(testing_support::read_file(broken), "{ not json");
  EXPECT_TRUE(store.entries.empty()) << "nothing is stored when the file cannot be kept";
}

TEST(ConfigFile, ABareFileNameIsSavedInTheCurrentFolder) {
  TempDir temp;
  const fs::path before = fs::current_path();
  fs::current_path(temp.path());
  RecordingStore store;
  Config config;
  config.session_id = "sess_1";
  // A bare name has an empty parent path, which save must not try to create as a folder.
  const fs::path saved = config.save("config.json", &store);
  const Config loaded = Config::load("config.json");
  fs::current_path(before);
  EXPECT_EQ(saved, "config.json");
  EXPECT_EQ(loaded.session_id, "sess_1");
  EXPECT_TRUE(fs::exists(temp.path() / "config.json"));
}

TEST(ConfigViews, AsDictAndRedaction) {
  Config config;
  config.api_key = "k";
  config.admin_token = "";
  const Json redacted = config.redacted_dict();
  // Set, absent and empty tokens stay distinguishable as the marker, null and empty text.
  EXPECT_EQ(redacted["api_key"], REDACTED);
  EXPECT_TRUE(redacted["runner_token"].is_null());
  EXPECT_EQ(redacted["admin_token"], "");
  EXPECT_EQ(config.as_dict()["api_key"], "k");
  EXPECT_EQ(config.as_dict().size(), 14u);
  EXPECT_EQ(Config::from_mapping({{"chat_hf", "x"}}), Config());
}

}  // namespace
}  // namespace brevane::config
