// The credential store of the client's three tokens (the context service's
// API key, the live runner's token and the admin token), kept out of the
// configuration file. One interface, two backends: the desktop's Secret
// Service over the session bus (secret_service.h) and, where none runs, a
// file of mode 0600 beside the configuration file.
//
//   auto store = open_secret_store(default_config_path());
//   store->write_secret("api_key", "s3cr3t-ключ");
//   store->read_secret("api_key");     // "s3cr3t-ключ"; nullopt when never stored
//   store->delete_secret("api_key");   // SecretStoreError when there is none
//
// Names outside SECRET_NAMES fail with std::invalid_argument. Where no store
// is available, writing and deleting fail with SecretStoreError and reading
// answers nullopt, before the name is looked at. Writing and deleting report
// every failure as SecretStoreError; reading answers nullopt for any failure
// of the store, and only a stored value that does not decode throws
// (Utf16DecodeError). Each call is independent; any thread may call.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brevane::config {

namespace fs = std::filesystem;

// The prefix of every target name and the user name of every entry.
inline constexpr const char* SERVICE_PREFIX = "BREVANE";
inline constexpr std::array<const char*, 3> SECRET_NAMES = {"api_key", "runner_token", "admin_token"};
// The file backend's file, beside config.json.
inline constexpr const char* CREDENTIALS_FILE = "credentials.json";
// Appended to the name of a damaged credentials file kept aside.
inline constexpr const char* DAMAGED_SUFFIX = ".damaged";

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A byte string that is not valid UTF-16LE (odd length, unpaired surrogate).
class Utf16DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "BREVANE/<name>"; std::invalid_argument "unsupported secret name: <name>"
// for any other name (letter case matters).
std::string target_name(std::string_view name);

// A UTF-8 text as UTF-16LE bytes without terminator (two bytes per code
// unit), and back. Invalid UTF-8 input encodes its bad bytes as U+FFFD.
std::string encode_utf16le(std::string_view utf8);
std::string decode_utf16le(std::string_view bytes);

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual bool is_available() const = 0;
  // "secret-service", "file" or "none", for diagnostics.
  virtual std::string backend_name() const = 0;
  // Where the tokens are kept, for people: a file's path or the service's name.
  virtual std::string location() const { return backend_name(); }
  // Why the store's tokens cannot be read at all, when they cannot (a
  // damaged file); reading then finds nothing.
  virtual std::optional<std::string> damage() const { return std::nullopt; }

  void write_secret(std::string_view name, std::string_view value);
  std::optional<std::string> read_secret(std::string_view name);
  void delete_secret(std::string_view name);

 protected:
  // Backends see checked target names only.
  virtual void store_entry(const std::string& target, std::string_view value) = 0;
  // Absent when there is no entry or the store cannot be read.
  virtual std::optional<std::string> load_entry(const std::string& target) = 0;
  // SecretStoreError when there is no such entry.
  virtual void erase_entry(const std::string& target) = 0;
};

// The message of every failed platform call: "<action> failed with error <code>".
[[noreturn]] void raise_store_error(const std::string& action, int code);

// One JSON object from target name to {"user": SERVICE_PREFIX, "blob": the
// token's UTF-16LE bytes in hex}, rewritten atomically with mode 0600 under
// an exclusive lock on "<file>.lock". A write over a damaged file (not
// JSON, not an object) first renames it to "<file>.damaged" (".damaged.1",
// ... when that is taken), so that no stored token is lost unseen.
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(fs::path file) : file_(std::move(file)) {}
  bool is_available() const override { return true; }
  std::string backend_name() const override { return "file"; }
  std::string location() const override { return file_.string(); }
  // "credentials file is not valid JSON: <path>", "... must be a JSON
  // object: <path>" or "... cannot be read: <path>"; nothing for a missing file.
  std::optional<std::string> damage() const override;
  const fs::path& file() const { return file_; }

  // A damaged file that a write of this store kept aside: why it was
  // damaged, and where it is now.
  struct SetAside {
    std::string damage;
    fs::path path;
  };
  const std::optional<SetAside>& set_aside() const { return set_aside_; }

 protected:
  void store_entry(const std::string& target, std::string_view value) override;
  std::optional<std::string> load_entry(const std::string& target) override;
  void erase_entry(const std::string& target) override;

 private:
  void keep_damaged_file_aside();  // under the file's lock

  fs::path file_;
  std::optional<SetAside> set_aside_;
};

// A store that is not there: every write and delete fails, reads find nothing.
class MissingSecretStore : public SecretStore {
 public:
  bool is_available() const override { return false; }
  std::string backend_name() const override { return "none"; }

 protected:
  void store_entry(const std::string&, std::string_view) override {}
  std::optional<std::string> load_entry(const std::string&) override { return std::nullopt; }
  void erase_entry(const std::string&) override {}
};

// The message of the missing store.
inline constexpr const char* STORE_UNAVAILABLE = "credential store is unavailable on this platform";

// The Secret Service when one answers on the session bus, else the file
// backend with CREDENTIALS_FILE beside `config_path`.
std::unique_ptr<SecretStore> open_secret_store(const fs::path& config_path);

// Names the store beside `config_path` on `err` when its tokens cannot be
// read (a damaged credentials.json): "<program>: warning: <damage>; no token
// stored there is read". The caller goes on without them.
void report_damaged_store(const fs::path& config_path, std::string_view program, std::ostream& err);

}  // namespace brevane::config
