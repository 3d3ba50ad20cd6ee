/*
 * Exercises the secret stores and the UTF-16 helpers, from plain string checks up to a live
 * keyring daemon. File-backed tests write into a temporary folder and then read through a new
 * store object on the same path, so a value has to come from disk rather than from memory. The
 * last test starts this same test binary again inside a private D-Bus session, and an environment
 * variable tells the second process to run the keyring checks instead of starting another session.
 * Exit code 77 carries "no Secret Service here" back to the outer process, which turns it into a
 * skip.
 */
#include "brevane/config/secret_service.h"
#include "brevane/config/secrets.h"

#include "brevane/process/child.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace brevane::config {
namespace {

using testing_support::on_path;
using testing_support::TempDir;
using ::testing::HasSubstr;

const std::string TOKEN = "s3cr3t-ключ-🔑";  // Cyrillic and a code point beyond the BMP

// Error is named by the caller and Call is deduced. An exception of another type is not caught
// here and fails the test, while a call that throws nothing yields a text that matches none of the
// expected messages.
template <typename Error, typename Call>
std::string message_of(Call call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(SecretNames, TargetsAndRefusedNames) {
  EXPECT_EQ(target_name("api_key"), "BREVANE/api_key");
  EXPECT_EQ(target_name("runner_token"), "BREVANE/runner_token");
  EXPECT_EQ(target_name("admin_token"), "BREVANE/admin_token");
  TempDir temp;
  FileSecretStore store(temp.path() / CREDENTIALS_FILE);
  // The match is exact: the empty name and the upper-case spelling of a supported name are refused
  // just like an unknown word, and by all three operations with the same message.
  for (const std::string name : {"", "API_KEY", "password"}) {
    const std::string expected = "unsupported secret name: " + name;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { store.write_secret(name, "x"); }), expected);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { store.read_secret(name); }), expected);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { store.delete_secret(name); }), expected);
  }
}

TEST(Utf16le, EncodesCodeUnitsLittleEndianWithoutTerminator) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"A", std::string("A\0", 2)},
      {"ж", "\x36\x04"},
      {"🔑", "\x3D\xD8\x11\xDD"},  // U+1F511 as the surrogate pair D83D DD11
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(encode_utf16le(text), bytes) << text;
    EXPECT_EQ(decode_utf16le(bytes), text) << text;
  }
  // s3cr3t, two hyphens and four Cyrillic letters make 12 code units, and the key symbol adds a
  // surrogate pair: 14 units, 28 bytes.
  EXPECT_EQ(encode_utf16le(TOKEN).size(), 28u);  // 14 code units, two bytes each, no terminator
  // In order: an odd byte count, a low surrogate alone, a high surrogate at the end, and a high
  // surrogate followed by the letter A. The explicit lengths keep the zero bytes, at which a plain
  // literal would be cut off.
  for (const std::string& bad : {std::string("A"), std::string("\x00\xDC", 2), std::string("\x3D\xD8", 2),
                                std::string("\x3D\xD8\x41\x00", 4)}) {
    EXPECT_THROW(decode_utf16le(bad), Utf16DecodeError);
  }
}

TEST(FileSecretStore, RoundTripsATokenInAnOwnerOnlyFile) {
  TempDir temp;
  // The test does not create the BREVANE folder itself, so the first write must cope with a parent
  // folder that may not exist yet.
  const fs::path file = temp.path() / "BREVANE" / CREDENTIALS_FILE;
  FileSecretStore store(file);
  EXPECT_TRUE(store.is_available());
  EXPECT_EQ(store.read_secret("api_key"), std::nullopt);  // never written, no file yet
  store.write_secret("api_key", TOKEN);
  store.write_secret("admin_token", "second");
  EXPECT_EQ(store.read_secret("api_key"), TOKEN);
  // A second store object on the same path finds the token, which shows that nothing depends on
  // state kept in the first one.
  EXPECT_EQ(FileSecretStore(file).read_secret("admin_token"), "second");

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string content = testing_support::read_file(file);
  EXPECT_EQ(content.find("ключ"), std::string::npos) << "the token is stored as encoded bytes";
  EXPECT_THAT(content, HasSubstr("\"BREVANE/api_key\": {\n    \"user\": \"BREVANE\""));

  store.delete_secret("api_key");
  EXPECT_EQ(store.read_secret("api_key"), std::nullopt);
  EXPECT_EQ(store.read_secret("admin_token"), "second");
  // Deleting an absent entry is an error, whereas reading one just gives nullopt.
  EXPECT_EQ(message_of<SecretStoreError>([&] { store.delete_secret("api_key"); }),
            "delete BREVANE/api_key failed with error 2");
}

TEST(FileSecretStore, DamagedFilesReadAsNothingAndBadBlobsFailToDecode) {
  TempDir temp;
  const fs::path file = temp.write(CREDENTIALS_FILE, "{not json");
  FileSecretStore store(file);
  EXPECT_EQ(store.read_secret("api_key"), std::nullopt);
  // This time the JSON parses and the entry is found, so the damage lies in the blob alone. That
  // surfaces as an exception and is not reported as a missing secret.
  temp.write(CREDENTIALS_FILE, R"({"BREVANE/api_key": {"user": "BREVANE", "blob": "41"}})");
  EXPECT_THROW(store.read_secret("api_key"), Utf16DecodeError);
}

TEST(FileSecretStore, ConcurrentWritersLoseNoToken) {
  TempDir temp;
  const fs::path file = temp.path() / CREDENTIALS_FILE;
  std::vector<std::thread> writers;
  for (const char* name : SECRET_NAMES) {
    // The name is captured by value because the loop variable changes while the threads run; the
    // file path can be shared by reference because the threads are joined before it goes away.
    writers.emplace_back([&, name] {
      // With a store per thread, the writers have just the file in common, so a lock held inside
      // one store object would not keep them from overwriting each other's entries.
      FileSecretStore store(file);
      for (int i = 0; i < 20; ++i) store.write_secret(name, std::string(name) + std::to_string(i));
    });
  }
  for (auto& writer : writers) writer.join();
  FileSecretStore store(file);
  // The last round has i equal to 19, so a name that is missing or holds a lower number means that
  // another writer put back older content.
  for (const char* name : SECRET_NAMES) EXPECT_EQ(store.read_secret(name), std::string(name) + "19");
}

TEST(MissingSecretStore, WritesAndDeletesFailReadsFindNothing) {
  MissingSecretStore store;
  EXPECT_FALSE(store.is_available());
  EXPECT_EQ(message_of<SecretStoreError>([&] { store.write_secret("api_key", "x"); }), STORE_UNAVAILABLE);
  // BAD is not a supported name, yet the message is about the unavailable store: this backend does
  // not get as far as refusing the name.
  EXPECT_EQ(message_of<SecretStoreError>([&] { store.delete_secret("BAD"); }), STORE_UNAVAILABLE);
  EXPECT_EQ(store.read_secret("BAD"), std::nullopt);
}

TEST(OpenSecretStore, WithoutASessionBusUsesTheFileBesideTheConfiguration) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because the pointer from getenv may no longer be valid once the
  // environment is changed. The variable is put back right after the store is opened, so later
  // tests see the caller's bus again.
  const std::optional<std::string> bus = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto store = open_secret_store("/some/where/config.json");
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
  EXPECT_EQ(store->backend_name(), "file");
  // The cast to a reference throws std::bad_cast if another backend was chosen. The credentials
  // file takes the place of config.json in the same folder.
  EXPECT_EQ(dynamic_cast<FileSecretStore&>(*store).file(), fs::path("/some/where") / CREDENTIALS_FILE);
}

// Runs inside a private session bus with an unlocked gnome-keyring (see the
// test below); exit code 77 when the Secret Service did not come up.
void check_secret_service_in_session() {
  if (!secret_service_available()) std::exit(77);
  auto store = open_secret_store("/unused/config.json");
  // A fatal assertion, so that the test token is not written to some other backend when the choice
  // went wrong.
  ASSERT_EQ(store->backend_name(), "secret-service");
  EXPECT_EQ(store->read_secret("runner_token"), std::nullopt);
  store->write_secret("runner_token", TOKEN);
  EXPECT_EQ(store->read_secret("runner_token"), TOKEN);
  EXPECT_EQ(SecretServiceStore().read_secret("runner_token"), TOKEN);
  store->delete_secret("runner_token");
  EXPECT_EQ(store->read_secret("runner_token"), std::nullopt);
  // Just the start of the message is compared, since the error number is left open here.
  EXPECT_THAT(message_of<SecretStoreError>([&] { store->delete_secret("runner_token"); }),
              HasSubstr("secret_password_clear_sync failed with error "));
}

TEST(SecretServiceStore, RoundTripsThroughARealKeyringDaemon) {
  if (std::getenv("BREVANE_KEYRING_SESSION") != nullptr) return check_secret_service_in_session();
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed to test the Secret Service backend";
  }
  TempDir home;  // the keyring daemon keeps its files under this home
  process_manager::Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line = *entry;
    // Splitting at the first equals sign keeps later ones in the value: A=b=c becomes A with the
    // value b=c.
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  env["HOME"] = home.path().string();
  env["XDG_DATA_HOME"] = (home.path() / "data").string();
  env["XDG_RUNTIME_DIR"] = home.path().string();
  env["BREVANE_KEYRING_SESSION"] = "1";
  // dbus-run-session provides its own bus address; dropping the inherited one keeps the child away
  // from the user's real session and keyring.
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The path after the script becomes $0 in sh -c, so the script needs no quoting of it. The exec
  // replaces the shell with the test binary, whose exit status is then the one handed back.
  const std::string script =
      "printf keyring-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
      "exec \"$0\" --gtest_filter=SecretServiceStore.RoundTripsThroughARealKeyringDaemon";
  process_manager::StartOptions options;
  options.env = env;
  options.stdin_stream = process_manager::Stream::null();
  options.stdout_stream = process_manager::Stream::pipe();
  options.stderr_stream = process_manager::Stream::pipe();
  auto child = process_manager::Child::spawn({"dbus-run-session", "--", "sh", "-c", script, self}, options, true);
  const auto out = child.communicate("", std::chrono::seconds(120));
  ASSERT_FALSE(out.timed_out) << "the keyring session did not finish";
  const int status = child.wait();
  // 77 comes either from the script, when the daemon would not start, or from the inner test, when
  // the service was not reachable. Other non-zero codes are real failures and print the child's
  // output.
  if (status == 77) GTEST_SKIP() << "gnome-keyring-daemon did not offer a Secret Service on a private session bus";
  EXPECT_EQ(status, 0) << out.stdout_text << out.stderr_text;
}

}  // namespace
}  // namespace brevane::config
