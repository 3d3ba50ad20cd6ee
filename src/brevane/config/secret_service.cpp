/*
 * Stores tokens as libsecret items and decides whether that backend or the credentials file is
 * used. The probe checks the environment, then the bus, then the library, and a library that fails
 * to load makes it answer false, so open_secret_store falls back to the file. Storing, loading and
 * erasing pass the same schema and the same two attributes, which is how one finds what another
 * wrote. Storing and erasing turn failures into exceptions, while a failed lookup reads as absent.
 */
#include "brevane/config/secret_service.h"

#include "brevane/desktop/glib_api.h"
#include "brevane/desktop/session_bus.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace brevane::config {
namespace {

namespace desktop = brevane::desktop;

constexpr const char* SECRETS_BUS_NAME = "org.freedesktop.secrets";
constexpr int BUS_TIMEOUT_MS = 3000;  // a bus that does not answer in this long counts as absent

// libsecret, loaded on first use so that only the store maps it.
struct SecretApi {
  // Declared before the functions, since members are initialised in declaration order and the
  // functions are resolved from it.
  desktop::SharedLibrary secret{"libsecret-1.so.0"};
  BREVANE_LIBRARY_FUNCTION(secret, secret_password_store_sync);
  BREVANE_LIBRARY_FUNCTION(secret, secret_password_lookup_sync);
  BREVANE_LIBRARY_FUNCTION(secret, secret_password_clear_sync);
  BREVANE_LIBRARY_FUNCTION(secret, secret_password_free);
};

const SecretApi& secret_api() { return brevane::runtime::loaded<SecretApi>(); }

const SecretSchema* schema() {
  // Static, so the returned pointer outlives the call. The null name ends the attribute list. With
  // no flags set, libsecret matches on the schema name too, so items stored under another name
  // would no longer be found.
  static const SecretSchema the_schema = {
      "org.brevane.Credential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &the_schema;
}

struct ErrorFree {
  void operator()(GError* error) const { desktop::glib_api().g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

[[noreturn]] void raise_gerror(const char* action, GError* error) {
  // Ownership is taken first, so the GError is freed while the exception unwinds. A null error is
  // reported as EIO.
  ErrorPtr owned(error);
  raise_store_error(action, owned ? owned->code : EIO);
}

}  // namespace

bool secret_service_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Never autolaunch a bus; "disabled:" is GLib's address of none.
  if (address == nullptr || *address == '\0' || std::string_view(address).starts_with("disabled:")) return false;
  try {
    if (!desktop::session_bus_has_name(SECRETS_BUS_NAME, {.timeout_ms = BUS_TIMEOUT_MS, .or_activatable = true})) {
      return false;
    }
    secret_api();  // without libsecret there is no store to use, whatever runs on the bus
    return true;
  } catch (const desktop::LibraryError&) {
    // Either GLib, loaded by the bus query, or libsecret may be the library that failed.
    return false;
  }
}

void SecretServiceStore::store_entry(const std::string& target, std::string_view value) {
  // A string_view need not end in a NUL, which the C call requires.
  const std::string password(value);
  GError* error = nullptr;
  // The target goes in twice, as the visible label and as the attribute that lookups match. The
  // last nullptr ends the attribute pairs.
  const gboolean stored = secret_api().secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(),
                                                                  password.c_str(), nullptr, &error, "target",
                                                                  target.c_str(), "user", SERVICE_PREFIX, nullptr);
  if (!stored) raise_gerror("secret_password_store_sync", error);
}

std::optional<std::string> SecretServiceStore::load_entry(const std::string& target) {
  const SecretApi& api = secret_api();
  GError* error = nullptr;
  gchar* password = api.secret_password_lookup_sync(schema(), nullptr, &error, "target", target.c_str(), "user",
                                                    SERVICE_PREFIX, nullptr);
  ErrorPtr ignored(error);  // any failure reads as "not stored"
  if (password == nullptr) return std::nullopt;
  // Copied before libsecret's buffer is given back.
  std::string value(password);
  api.secret_password_free(password);
  return value;
}

void SecretServiceStore::erase_entry(const std::string& target) {
  GError* error = nullptr;
  const gboolean removed = secret_api().secret_password_clear_sync(schema(), nullptr, &error, "target", target.c_str(),
                                                                   "user", SERVICE_PREFIX, nullptr);
  // The call returns FALSE both on failure and when nothing matched, so the error is tested first;
  // FALSE without an error becomes ENOENT.
  if (error != nullptr) raise_gerror("secret_password_clear_sync", error);
  if (!removed) raise_store_error("secret_password_clear_sync", ENOENT);
}

std::unique_ptr<SecretStore> open_secret_store(const fs::path& config_path) {
  if (secret_service_available()) return std::make_unique<SecretServiceStore>();
  return std::make_unique<FileSecretStore>(config_path.parent_path() / CREDENTIALS_FILE);
}

void report_damaged_store(const fs::path& config_path, std::string_view program, std::ostream& err) {
  // The result is held by value, so it outlives the temporary store. Only a backend that overrides
  // damage() can cause a warning.
  if (const auto damage = open_secret_store(config_path)->damage()) {
    err << program << ": warning: " << *damage << "; no token stored there is read" << std::endl;
  }
}

}  // namespace brevane::config
