/*
 * Implements the checks shared by the backends, the text encoding, and the backend that keeps
 * tokens in a JSON file. The public calls test availability, turn the name into a target and pass
 * it to the backend's virtual functions. In the file backend a token goes from UTF-8 to UTF-16LE
 * to hex, and back in reverse order. Writers hold the lock while they load the whole object,
 * change one entry and replace the file; readers take no lock and rely on the replacement being
 * atomic.
 */
#include "brevane/config/secrets.h"

#include "brevane/text/file_write.h"
#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace brevane::config {
namespace {

using Json = nlohmann::ordered_json;

constexpr mode_t CREDENTIALS_MODE = 0600;  // the file holds tokens: owner only

std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xE9 shifts to 0xE and gives "e9" rather than a negative
  // index.
  for (unsigned char byte : bytes) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0xF];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Two digits make one byte. Empty input passes and yields an empty string, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "4b" this is 4 << 4 | 11, which is 75, the letter K.
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

void append_unit(std::string& out, char16_t unit) {
  // Low byte first: 0xD83D is written as 3D D8.
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

// The credentials file's object; empty when missing, unreadable or damaged.
Json load_entries(const fs::path& file) {
  const auto text = text::read_text_file_if_readable(file);
  if (!text) return Json::object();
  auto parsed = text::parse_json_text(*text);
  // A damaged file looks the same as an empty one here, so a writer that must not lose it has to
  // move it away before loading.
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// The lock is a file of its own because replacing the credentials file puts a new file under its
// name, and a lock held on the old one would no longer keep others out.
fs::path lock_path(const fs::path& file) { return file.parent_path() / (file.filename().string() + ".lock"); }

// Why the file's tokens cannot be read, when it exists and they cannot.
std::optional<std::string> damage_of(const fs::path& file) {
  std::error_code missing;
  if (!fs::exists(file, missing)) return std::nullopt;
  const auto text = text::read_text_file_if_readable(file);
  if (!text) return "credentials file cannot be read: " + file.string();
  const auto parsed = text::parse_json_text(*text);
  if (!parsed) return "credentials file is not valid JSON: " + file.string();
  if (!parsed->is_object()) return "credentials file must be a JSON object: " + file.string();
  return std::nullopt;
}

// "<file>.damaged", or the first of "<file>.damaged.1", ... that is free:
// an older damaged copy is kept too.
fs::path free_damaged_path(const fs::path& file) {
  const std::string base = file.string() + DAMAGED_SUFFIX;
  fs::path candidate = base;
  std::error_code error;
  // symlink_status does not follow links, so a dangling link also counts as taken. With ".damaged"
  // and ".damaged.1" present, the result ends in ".damaged.2".
  for (int n = 1; fs::exists(fs::symlink_status(candidate, error)); ++n) candidate = base + "." + std::to_string(n);
  return candidate;
}

int error_code_of(const std::system_error& error) { return error.code().value(); }

}  // namespace

std::string target_name(std::string_view name) {
  const bool known = std::any_of(SECRET_NAMES.begin(), SECRET_NAMES.end(),
                                 [&](const char* secret) { return name == secret; });
  if (!known) throw std::invalid_argument("unsupported secret name: " + std::string(name));
  return std::string(SERVICE_PREFIX) + "/" + std::string(name);
}

std::string encode_utf16le(std::string_view utf8) {
  std::string out;
  for (char32_t cp : text::to_code_points(utf8)) {
    if (cp >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair. U+1F511 leaves 0xF511, whose upper bits
      // 0x3D give 0xD83D and whose lower ten bits 0x111 give 0xDD11.
      cp -= 0x10000;
      append_unit(out, static_cast<char16_t>(0xD800 + (cp >> 10)));
      append_unit(out, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      append_unit(out, static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string decode_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) throw Utf16DecodeError("UTF-16LE data has an odd number of bytes");
  auto unit_at = [&](std::size_t i) {
    // Without the unsigned casts, a byte of 0x80 or more would be sign-extended and overwrite the
    // other half of the unit.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char16_t unit = unit_at(i);
    // A valid pair is consumed whole below, so a low surrogate met here has no high one before it.
    if (unit >= 0xDC00 && unit <= 0xDFFF) throw Utf16DecodeError("unpaired low surrogate in UTF-16LE data");
    if (unit < 0xD800 || unit > 0xDBFF) {
      text::append_code_point(out, unit);
      continue;
    }
    // The size is even, so when this test passes both bytes of the next unit can be read.
    if (i + 2 >= bytes.size()) throw Utf16DecodeError("unpaired high surrogate in UTF-16LE data");
    const char16_t low = unit_at(i + 2);
    if (low < 0xDC00 || low > 0xDFFF) throw Utf16DecodeError("unpaired high surrogate in UTF-16LE data");
    // 0xD83D and 0xDD11 give 0x10000 + 0xF400 + 0x111, which is U+1F511 again.
    text::append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    // Skips the low surrogate; the loop's own step skips the high one.
    i += 2;
  }
  return out;
}

void raise_store_error(const std::string& action, int code) {
  throw SecretStoreError(action + " failed with error " + std::to_string(code));
}

void SecretStore::write_secret(std::string_view name, std::string_view value) {
  if (!is_available()) throw SecretStoreError(STORE_UNAVAILABLE);
  store_entry(target_name(name), value);
}

std::optional<std::string> SecretStore::read_secret(std::string_view name) {
  if (!is_available()) return std::nullopt;
  return load_entry(target_name(name));
}

void SecretStore::delete_secret(std::string_view name) {
  if (!is_available()) throw SecretStoreError(STORE_UNAVAILABLE);
  erase_entry(target_name(name));
}

void FileSecretStore::store_entry(const std::string& target, std::string_view value) {
  try {
    // The folder has to exist before the lock file can be created in it. A bare file name has no
    // parent to create.
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path());
    // Held to the end of the block, so that no other writer's entry is lost between loading and
    // replacing.
    text::ExclusiveFileLock lock(lock_path(file_));
    // Must run before load_entries, which would read a damaged file as empty and let the write
    // below replace it.
    keep_damaged_file_aside();
    Json entries = load_entries(file_);
    entries[target] = {{"user", SERVICE_PREFIX}, {"blob", to_hex(encode_utf16le(value))}};
    text::replace_file_atomically(file_, text::dumps(entries, text::JsonStyle::indented(2)) + "\n",
                                  CREDENTIALS_MODE);
  } catch (const std::system_error& error) {
    // A filesystem_error is a system_error, so failures to create the folder or rename the damaged
    // file are reported here too.
    raise_store_error("write " + target, error_code_of(error));
  }
}

std::optional<std::string> FileSecretStore::load_entry(const std::string& target) {
  const Json entries = load_entries(file_);
  const auto it = entries.find(target);
  // An entry of the wrong shape counts as absent, whereas a blob string that does not decode
  // throws.
  if (it == entries.end() || !it->is_object()) return std::nullopt;
  const auto blob = it->find("blob");
  if (blob == it->end() || !blob->is_string()) return std::nullopt;
  const auto bytes = from_hex(blob->get<std::string>());
  if (!bytes) throw Utf16DecodeError("stored value of " + target + " is not hexadecimal");
  return decode_utf16le(*bytes);
}

std::optional<std::string> FileSecretStore::damage() const { return damage_of(file_); }

// Only a file whose bytes were read can be judged damaged; one that cannot be
// read is left where it is, and the write fails on it.
void FileSecretStore::keep_damaged_file_aside() {
  const auto damage = damage_of(file_);
  if (!damage || !text::read_text_file_if_readable(file_)) return;
  const fs::path aside = free_damaged_path(file_);
  fs::rename(file_, aside);
  // Recorded only after the rename succeeded. The caller then finds no file and starts from an
  // empty object.
  set_aside_ = SetAside{*damage, aside};
}

void FileSecretStore::erase_entry(const std::string& target) {
  try {
    text::ExclusiveFileLock lock(lock_path(file_));
    Json entries = load_entries(file_);
    // SecretStoreError is not a system_error, so it passes the handler below unchanged. A damaged
    // file loads as empty and ends here too, left untouched.
    if (entries.erase(target) == 0) raise_store_error("delete " + target, ENOENT);
    text::replace_file_atomically(file_, text::dumps(entries, text::JsonStyle::indented(2)) + "\n",
                                  CREDENTIALS_MODE);
  } catch (const std::system_error& error) {
    raise_store_error("delete " + target, error_code_of(error));
  }
}

}  // namespace brevane::config
