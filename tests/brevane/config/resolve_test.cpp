/*
 * Checks how resolution picks each setting from call arguments, environment variables, a folder's
 * published services, the configuration file, the credential store and the defaults. The fixture
 * supplies these sources from temporary folders, a map of variables and a store, so a test changes
 * one source and resolves again to see which wins. Its publish method writes the services file
 * that discovery reads. Some tests call resolve_with_origins instead, which also reports where a
 * value came from. A plain live-process check stands in for the folder service check except in the
 * last test.
 */
#include "brevane/config/resolve.h"

#include "recording_store.h"
#include "brevane/process/liveness.h"
#include "testing/folder_service_stand_in.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

namespace brevane::config {
namespace {

using testing_support::TempDir;

constexpr std::int64_t DEAD_PID = 99999999;  // beyond any pid_max: never a process

// A temporary application folder and configuration folder, a fixed
// environment and a recording credential store.
class ResolveTest : public ::testing::Test {
 protected:
  TempDir app;
  TempDir conf;
  RecordingStore store;
  // Handed over anew on each resolve call, so a change between two calls shows in the second.
  std::map<std::string, std::string> vars;
  // Gives no folder by default, so a test that names none has nothing to discover.
  std::function<std::optional<fs::path>()> own_app_dir = [] { return std::nullopt; };
  // Entries of the test process count as the folder's service; the real
  // check has tests of its own (FolderServiceCheck).
  std::function<bool(pid_t, const fs::path&)> folder_service = [](pid_t pid, const fs::path&) {
    return process_manager::process_alive(pid);
  };

  fs::path config_path() const { return conf.path() / "config.json"; }
  void write_config(const Json& object) const { conf.write("config.json", object.dump()); }
  // Takes raw text rather than Json so that tests can also write broken content.
  void write_services(const TempDir& dir, const std::string& text) const { dir.write(".tmp/run/services.json", text); }
  void publish(const Json& entries) const { write_services(app, entries.dump()); }
  // The pid is Json so that tests can publish strings, null or fractions. The default is this
  // process, which is certain to be alive while the test runs.
  static Json entry(const std::string& url, const Json& pid = ::getpid()) { return {{"url", url}, {"pid", pid}}; }

  Config resolve(ResolveOverrides overrides = {}) {
    // Filled in only when the caller left app_dir out. An empty app_dir is kept, which is how a
    // test asks for no named folder.
    if (!overrides.app_dir) overrides.app_dir = app.path().string();
    return Config::resolve(config_path(), overrides,
                           {.env = runtime::env_from_map(vars), .store = &store, .own_app_dir = own_app_dir, .is_folder_service = folder_service});
  }
};

TEST_F(ResolveTest, NothingGivenGivesTheDefaults) {
  const Config config = resolve({.app_dir = ""});
  EXPECT_EQ(config.hosted_url, DEFAULT_HOSTED_URL);
  EXPECT_EQ(config.runner_url, DEFAULT_RUNNER_URL);
  EXPECT_EQ(config.api_key, std::nullopt);
  EXPECT_EQ(config.runner_token, std::nullopt);
  EXPECT_EQ(config.admin_token, std::nullopt);
  EXPECT_EQ(config.session_id, std::nullopt);
  EXPECT_EQ(config.timeout_s, 60);
}

TEST_F(ResolveTest, ArgumentsThenEnvironmentThenDiscoveryThenFile) {
  write_config({{"hosted_url", "http://127.0.0.1:1"}, {"runner_url", "http://127.0.0.1:2"}});
  EXPECT_EQ(resolve().hosted_url, "http://127.0.0.1:1");
  // Trailing slashes are cut from discovered addresses too, while a path such as /run stays.
  publish({{"context", entry("http://127.0.0.1:3//")}, {"runner", entry("http://127.0.0.1:4/run")}});
  EXPECT_EQ(resolve().hosted_url, "http://127.0.0.1:3");
  EXPECT_EQ(resolve().runner_url, "http://127.0.0.1:4/run");
  vars["ZURAZA_CONTEXT_URL"] = "http://127.0.0.1:5/";
  EXPECT_EQ(resolve().hosted_url, "http://127.0.0.1:5");
  EXPECT_EQ(resolve({.hosted_url = ""}).hosted_url, "http://127.0.0.1:5") << "an empty argument does not count";
  EXPECT_EQ(resolve({.hosted_url = "http://127.0.0.1:6"}).hosted_url, "http://127.0.0.1:6");
  vars["ZURAZA_CONTEXT_URL"] = "   ";
  EXPECT_EQ(resolve().hosted_url, DEFAULT_HOSTED_URL) << "blank counts and cleans to the default";
  // A lone slash is not blank, so it cleans to empty text, and that still wins over the discovered
  // and the file's address.
  vars["ZURAZA_CONTEXT_URL"] = "/";
  EXPECT_EQ(resolve().hosted_url, "");
}

TEST_F(ResolveTest, OnlyEntriesOfRunningProcessesCount) {
  write_config({{"hosted_url", "http://127.0.0.1:1"}});
  // None of these may pass for a live process. Zero and -1 matter because kill takes them as
  // groups of processes, so a probe by signal could succeed, and true must not be read as pid 1.
  for (const Json& pid : {Json(DEAD_PID), Json(0), Json(-1), Json("letters"), Json(nullptr), Json(true)}) {
    publish({{"context", entry("http://127.0.0.1:3", pid)}});
    EXPECT_EQ(resolve().hosted_url, "http://127.0.0.1:1") << pid.dump();
  }
  // A pid in decimal text is accepted and a fraction is cut off; rounding getpid() + 0.9 would
  // name the next pid instead.
  for (const Json& pid : {Json(std::to_string(::getpid())), Json(::getpid() + 0.9)}) {
    publish({{"context", entry("http://127.0.0.1:3", pid)}});
    EXPECT_EQ(resolve().hosted_url, "http://127.0.0.1:3") << pid.dump();
  }
}

TEST_F(ResolveTest, DiscoveryIsNeverTakenFromTheCurrentFolder) {
  TempDir cwd;
  write_services(cwd, Json{{"context", entry("http://127.0.0.1:7")}}.dump());
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  std::vector<std::string> seen;
  // The empty first item is not written, so that round has no services file in the folder. The
  // later ones hold a dead pid, invalid JSON, a byte order mark with an empty object, and an
  // array; none may raise an error or lead to the current folder.
  for (const std::string app_file : {"", "{\"context\": {\"url\": \"http://127.0.0.1:3\", \"pid\": 99999999}}",
                                     "not json", "\xEF\xBB\xBF{}", "[]"}) {
    if (!app_file.empty()) write_services(app, app_file);
    // Collected here and compared after the current folder is put back. Each round tries a named
    // folder and then no folder at all.
    seen.push_back(resolve().hosted_url);
    seen.push_back(resolve({.app_dir = ""}).hosted_url);
  }
  fs::current_path(before);
  for (const auto& url : seen) EXPECT_EQ(url, DEFAULT_HOSTED_URL);
}

TEST_F(ResolveTest, WithoutAFolderTheRuntimesOwnApplicationFolderIsRead) {
  TempDir own;
  write_services(own, Json{{"context", entry("http://127.0.0.1:8")}}.dump());
  own_app_dir = [&] { return own.path(); };
  EXPECT_EQ(resolve({.app_dir = ""}).hosted_url, "http://127.0.0.1:8");
  EXPECT_EQ(resolve().hosted_url, DEFAULT_HOSTED_URL) << "a named folder wins";
}

TEST_F(ResolveTest, OnlyLoopbackUrlsAreTakenFromDiscovery) {
  // The whole 127 block counts as loopback, and the host's case does not matter. Refused are other
  // hosts, a name that merely begins with a loopback address, a user part before the host, another
  // scheme and a missing one.
  const std::vector<std::pair<std::string, bool>> urls = {
      {"http://127.0.0.1:9", true},       {"http://127.3.4.5:9/ctx", true}, {"http://localhost:9", true},
      {"http://[::1]:9", true},           {"https://LOCALHOST:9", true},    {"http://10.0.0.5:9", false},
      {"http://example.com:9", false},    {"http://127.0.0.1.example.com", false},
      {"http://me@127.0.0.1:9", false},   {"ftp://127.0.0.1", false},       {"127.0.0.1:9", false},
  };
  for (const auto& [url, taken] : urls) {
    publish({{"context", entry(url)}});
    // A taken address is expected exactly as published, so LOCALHOST keeps its capitals.
    EXPECT_EQ(resolve().hosted_url, taken ? url : DEFAULT_HOSTED_URL) << url;
  }
}

TEST_F(ResolveTest, ApplicationFolderSourcesAndHomeExpansion) {
  TempDir home;
  vars["HOME"] = home.path().string();
  write_services(home, "");  // creates the folder layout
  home.write("app/.tmp/run/services.json", Json{{"runner", entry("http://127.0.0.1:11")}}.dump());
  // The tilde is expanded from HOME in the given variables, which here is the temporary folder,
  // not the home of the user running the test.
  EXPECT_EQ(resolve({.app_dir = "~/app"}).runner_url, "http://127.0.0.1:11");
  vars["ZURAZA_APP_DIR"] = (home.path() / "app").string();
  ResolveOverrides none;
  // Called directly because the fixture's resolve would fill in app_dir, and the variable would no
  // longer be what names the folder.
  const Config from_env = Config::resolve(config_path(), none, {.env = runtime::env_from_map(vars), .store = &store,
                                                                .own_app_dir = own_app_dir, .is_folder_service = folder_service});
  EXPECT_EQ(from_env.app_dir, (home.path() / "app").string());
  EXPECT_EQ(from_env.runner_url, "http://127.0.0.1:11");
}

TEST_F(ResolveTest, TokensFallBackToTheCredentialStore) {
  store.write_secret("api_key", "stored-key");
  store.write_secret("admin_token", "stored-admin");
  // An empty token argument does not count, so the store is still asked.
  EXPECT_EQ(resolve({.api_key = ""}).api_key, "stored-key");
  EXPECT_EQ(resolve().admin_token, "stored-admin");
  EXPECT_EQ(resolve().runner_token, std::nullopt);

  vars["ZURAZA_API_KEY"] = "env-key";
  // Cleared because the lookups above raised the counter as well.
  store.reads = 0;
  const Config config = resolve();
  EXPECT_EQ(config.api_key, "env-key");
  EXPECT_EQ(store.reads, 2) << "only the runner and admin tokens are looked up";

  // The store now throws on each lookup. Resolution has to swallow that, whereas Config::save lets
  // a store failure reach its caller.
  store.fail = true;
  EXPECT_EQ(resolve().admin_token, std::nullopt) << "a failing store leaves the token absent";
  store.fail = false;
  // Both the stored entry and the variable have to go, since either one would supply the key.
  store.delete_secret("api_key");
  vars.erase("ZURAZA_API_KEY");
  EXPECT_EQ(resolve({.api_key = ""}).api_key, std::nullopt);
}

TEST_F(ResolveTest, TheRunnersPublishedTokenGoesOnlyToThatRunner) {
  Json runner = entry("http://127.0.0.1:4/run");
  runner["token"] = "made-by-runner";
  publish({{"runner", runner}, {"context", entry("http://127.0.0.1:3")}});
  EXPECT_EQ(resolve().runner_token, "made-by-runner");
  EXPECT_EQ(resolve({.runner_url = "http://127.0.0.1:9"}).runner_token, std::nullopt) << "another runner";
  // The trailing slash is cut before the addresses are compared, so /run/ still matches the
  // published /run.
  vars["ZURAZA_RUNNER_URL"] = "http://127.0.0.1:4/run/";
  EXPECT_EQ(resolve().runner_token, "made-by-runner") << "the same runner named by the variable";
  vars["ZURAZA_RUNNER_TOKEN"] = "configured";
  EXPECT_EQ(resolve().runner_token, "configured") << "a configured token wins";
  // Removed so that the configured token does not hide the results of the cases below.
  vars.erase("ZURAZA_RUNNER_TOKEN");
  runner["pid"] = DEAD_PID;
  publish({{"runner", runner}});
  EXPECT_EQ(resolve().runner_token, std::nullopt) << "a stopped runner's token";
  runner["pid"] = ::getpid();
  // The runner's entry is live again, so it is the token's own value that is refused: a number,
  // empty text or null.
  for (const Json& bad : {Json(7), Json(""), Json(nullptr)}) {
    runner["token"] = bad;
    publish({{"runner", runner}});
    EXPECT_EQ(resolve().runner_token, std::nullopt) << bad.dump();
  }
}

// Where each address and token came from, as resolution chose it.
TEST_F(ResolveTest, OriginsFollowTheSourceThatWon) {
  // Works like the fixture's resolve but keeps only the origins. It captures by reference, so
  // later changes to the variables take effect.
  const auto origins = [&](ResolveOverrides overrides = {}) {
    if (!overrides.app_dir) overrides.app_dir = app.path().string();
    return resolve_with_origins(config_path(), overrides,
                                {.env = runtime::env_from_map(vars), .store = &store, .own_app_dir = own_app_dir, .is_folder_service = folder_service})
        .origins;
  };
  EXPECT_EQ(origins().hosted_url, Origin::fallback);
  EXPECT_FALSE(origins().address_given("hosted"));
  // A file value equal to the default is reported as fallback, so the origin alone cannot tell it
  // from a file without an address.
  write_config({{"hosted_url", DEFAULT_HOSTED_URL}});
  EXPECT_EQ(origins().hosted_url, Origin::fallback) << "the default address named in the file";
  write_config({{"hosted_url", "http://127.0.0.1:1"}});
  EXPECT_EQ(origins().hosted_url, Origin::file);
  EXPECT_TRUE(origins().address_given("hosted"));
  EXPECT_EQ(origins().config_file, config_path());
  Json runner = entry("http://127.0.0.1:4/run");
  runner["token"] = "made-by-runner";
  publish({{"context", entry("http://127.0.0.1:3")}, {"runner", runner}});
  EXPECT_EQ(origins().hosted_url, Origin::discovery);
  // An address found by discovery does not count as given, while one from the file or an argument
  // does.
  EXPECT_FALSE(origins().address_given("hosted"));
  EXPECT_EQ(origins().runner_token, Origin::discovery);
  vars["ZURAZA_CONTEXT_URL"] = "http://127.0.0.1:5";
  EXPECT_EQ(origins().hosted_url, Origin::environment);
  EXPECT_EQ(origins({.hosted_url = "http://127.0.0.1:6"}).hosted_url, Origin::argument);
  EXPECT_EQ(origins({.runner_url = "http://127.0.0.1:6"}).runner_url, Origin::argument);
  EXPECT_TRUE(origins({.runner_url = "http://127.0.0.1:6"}).address_given("runner"));

  EXPECT_EQ(origins().api_key, Origin::fallback);
  // A stored token outranks the one the runner published, and the flag then records that the two
  // differ. Passing made-by-runner as the argument makes them equal, which clears the flag.
  store.write_secret("runner_token", "stored");
  const Origins stored = origins();
  EXPECT_EQ(stored.runner_token, Origin::store);
  EXPECT_TRUE(stored.runner_published_other_token);
  EXPECT_EQ(origins({.runner_token = "made-by-runner"}).runner_published_other_token, false);
  vars["ZURAZA_API_KEY"] = "k";
  EXPECT_EQ(origins().api_key, Origin::environment);
  EXPECT_EQ(origins({.api_key = "a"}).api_key, Origin::argument);
}

// A damaged credentials file is named when a token was looked for in it.
TEST_F(ResolveTest, ADamagedCredentialsFileIsNamed) {
  const fs::path file = conf.path() / "credentials.json";
  // The same store object serves the whole test, so it has to notice each rewrite of the file.
  FileSecretStore files(file);
  // No token is set by argument or variable here, so resolution has to look into the store, which
  // is what brings a damaged file to light.
  const auto problem = [&] {
    return resolve_with_origins(config_path(), {.app_dir = app.path().string()},
                                {.env = runtime::env_from_map(vars), .store = &files, .own_app_dir = own_app_dir, .is_folder_service = folder_service})
        .origins.store_problem;
  };
  EXPECT_EQ(problem(), std::nullopt) << "no file is no damage";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"BREVANE/api_key\": ", "credentials file is not valid JSON: "},
      {"[]", "credentials file must be a JSON object: "},
  };
  for (const auto& [content, message] : cases) {
    conf.write("credentials.json", content);
    EXPECT_EQ(problem(), message + file.string());
  }
  // The last damaged file is removed so that the writes below start from no file instead of from
  // invalid content.
  fs::remove(file);
  files.write_secret("api_key", "k");
  files.write_secret("runner_token", "t");
  files.write_secret("admin_token", "a");
  EXPECT_EQ(problem(), std::nullopt);
}

TEST_F(ResolveTest, IntegersSwitchesAndTheirFailures) {
  write_config({{"timeout_s", 33}, {"cache_enabled", true}});
  // Zero in the variable counts as not given, so the file's 33 wins, while a zero argument is
  // taken as it is.
  vars["ZURAZA_TIMEOUT_S"] = "0";
  EXPECT_EQ(resolve().timeout_s, 33);
  EXPECT_EQ(resolve({.timeout_s = 0}).timeout_s, 0);
  vars["ZURAZA_SDK_CACHE"] = "false";
  EXPECT_FALSE(resolve().cache_enabled);
  vars["ZURAZA_SDK_CACHE"] = "1";
  // A false argument is a given value and beats the variable; it must not be mistaken for an
  // argument left out.
  EXPECT_FALSE(resolve({.cache_enabled = false}).cache_enabled);
  vars["ZURAZA_SDK_CACHE"] = "maybe";
  // The variable is read even though the argument would decide the result, so a bad value is
  // reported and not masked.
  EXPECT_THROW(resolve({.cache_enabled = true}), ConfigError);
  vars.erase("ZURAZA_SDK_CACHE");
  vars["ZURAZA_SESSION_ID"] = "sess_env";
  EXPECT_EQ(resolve().session_id, "sess_env");
  EXPECT_EQ(resolve({.session_id = ""}).session_id, "") << "an empty session argument counts";
  // Valid JSON that is not an object stops resolution, whereas a services file with such content
  // is passed over.
  conf.write("config.json", "[1]");
  EXPECT_THROW(resolve(), ConfigError);
}

// With the real check, a live entry counts only when its process is this
// folder's service: not any live pid (a reused one, this test), and not the
// service of another folder.
TEST_F(ResolveTest, OnlyTheFoldersOwnServiceIsDiscovered) {
  folder_service = nullptr;
  TempDir other;
  testing_support::FolderServiceStandIn mine(app.path());
  testing_support::FolderServiceStandIn elsewhere(other.path());
  const std::pair<pid_t, bool> cases[] = {{::getpid(), false}, {elsewhere.pid(), false}, {mine.pid(), true}};
  for (const auto& [pid, taken] : cases) {
    publish({{"context", entry("http://127.0.0.1:3", pid)}});
    // The service check is left out of this call, so resolution uses its own instead of the
    // fixture's live-process test.
    const Resolved resolved = resolve_with_origins(
        config_path(), {.app_dir = app.path().string()},
        {.env = runtime::env_from_map(vars), .store = &store, .own_app_dir = own_app_dir});
    EXPECT_EQ(resolved.config.hosted_url, taken ? "http://127.0.0.1:3" : DEFAULT_HOSTED_URL) << pid;
    // When the entry is refused, identified_url gives nothing although the configuration still
    // holds the default address.
    EXPECT_EQ(identified_url(resolved, "hosted"), taken ? Text("http://127.0.0.1:3") : std::nullopt) << pid;
  }
}

}  // namespace
}  // namespace brevane::config
