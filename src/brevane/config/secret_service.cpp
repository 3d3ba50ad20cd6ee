#include "brevane/config/secret_service.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace brevane::config {
namespace {

constexpr const char* SECRETS_BUS_NAME = "org.freedesktop.secrets";
constexpr int BUS_TIMEOUT_MS = 3000;  // a bus that does not answer in this long counts as absent

const SecretSchema* schema() {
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
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

[[noreturn]] void raise_gerror(const char* action, GError* error) {
  ErrorPtr owned(error);
  raise_store_error(action, owned ? owned->code : EIO);
}

// Calls a method of the bus daemon that takes no argument or one name.
VariantPtr call_bus(GDBusConnection* bus, const char* method, GVariant* arguments) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
  return VariantPtr(reply);
}

bool name_is_activatable(GDBusConnection* bus) {
  const VariantPtr reply = call_bus(bus, "ListActivatableNames", nullptr);
  if (!reply) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) found = found || g_strcmp0(name, SECRETS_BUS_NAME) == 0;
  g_variant_iter_free(names);
  return found;
}

}  // namespace

bool secret_service_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return false;  // never autolaunch a bus
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  const VariantPtr owner = call_bus(bus.get(), "NameHasOwner", g_variant_new("(s)", SECRETS_BUS_NAME));
  if (owner) {
    gboolean has_owner = FALSE;
    g_variant_get(owner.get(), "(b)", &has_owner);
    if (has_owner) return true;
  }
  return name_is_activatable(bus.get());
}

void SecretServiceStore::store_entry(const std::string& target, std::string_view value) {
  const std::string password(value);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), password.c_str(), nullptr,
                                 &error, "target", target.c_str(), "user", SERVICE_PREFIX, nullptr);
  if (!stored) raise_gerror("secret_password_store_sync", error);
}

std::optional<std::string> SecretServiceStore::load_entry(const std::string& target) {
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(schema(), nullptr, &error, "target", target.c_str(), "user",
                                                SERVICE_PREFIX, nullptr);
  ErrorPtr ignored(error);  // any failure reads as "not stored"
  if (password == nullptr) return std::nullopt;
  std::string value(password);
  secret_password_free(password);
  return value;
}

void SecretServiceStore::erase_entry(const std::string& target) {
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "target", target.c_str(), "user",
                                                      SERVICE_PREFIX, nullptr);
  if (error != nullptr) raise_gerror("secret_password_clear_sync", error);
  if (!removed) raise_store_error("secret_password_clear_sync", ENOENT);
}

std::unique_ptr<SecretStore> open_secret_store(const fs::path& config_path) {
  if (secret_service_available()) return std::make_unique<SecretServiceStore>();
  return std::make_unique<FileSecretStore>(config_path.parent_path() / CREDENTIALS_FILE);
}

}  // namespace brevane::config
