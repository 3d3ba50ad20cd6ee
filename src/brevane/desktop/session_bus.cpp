/*
 * Finds out whether a name is owned on the session bus, or could be started there, by asking the
 * bus daemon. The owner is asked for first, and the activatable names are listed only if there is
 * none and the query allows it. The timeout applies to each call, so two calls can take twice as
 * long. No connection or no reply counts as no.
 */
#include "brevane/desktop/session_bus.h"

#include "brevane/desktop/glib_api.h"

#include <memory>

namespace brevane::desktop {
namespace {

struct VariantUnref {
  void operator()(GVariant* variant) const { glib_api().g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer object) const { glib_api().g_object_unref(object); }
};

// A method of the bus daemon with no argument or one name; null without an answer.
VariantPtr call_bus(GDBusConnection* bus, const char* method, GVariant* arguments, const char* reply_type,
                    int timeout_ms) {
  const GlibApi& g = glib_api();
  // No error is requested, so a failed call shows only as a null reply.
  GVariant* reply = g.g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, arguments,
                                                  g.g_variant_type_checked_(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  timeout_ms, nullptr, nullptr);
  return VariantPtr(reply);
}

bool has_owner(GDBusConnection* bus, const char* name, int timeout_ms) {
  const GlibApi& g = glib_api();
  // The call consumes the floating reference of the new variant, so it is not released here.
  const VariantPtr reply = call_bus(bus, "NameHasOwner", g.g_variant_new("(s)", name), "(b)", timeout_ms);
  gboolean owned = FALSE;
  if (reply) g.g_variant_get(reply.get(), "(b)", &owned);
  return owned == TRUE;
}

bool is_activatable(GDBusConnection* bus, const char* name, int timeout_ms) {
  const GlibApi& g = glib_api();
  const VariantPtr reply = call_bus(bus, "ListActivatableNames", nullptr, "(as)", timeout_ms);
  if (!reply) return false;
  GVariantIter* names = nullptr;
  // This allocates an iterator that must be freed. "&s" below lends strings that belong to the
  // reply, which therefore has to stay alive through the loop.
  g.g_variant_get(reply.get(), "(as)", &names);
  bool found = false;
  const gchar* listed = nullptr;
  while (g.g_variant_iter_next(names, "&s", &listed)) found = found || g.g_strcmp0(listed, name) == 0;
  g.g_variant_iter_free(names);
  return found;
}

}  // namespace

bool session_bus_has_name(const char* name, NameQuery query) {
  const GlibApi& g = glib_api();
  GError* error = nullptr;
  // The connection is shared within the process; the deleter drops only the reference obtained
  // here.
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (error != nullptr) g.g_error_free(error);
  if (!bus) return false;
  if (has_owner(bus.get(), name, query.timeout_ms)) return true;
  return query.or_activatable && is_activatable(bus.get(), name, query.timeout_ms);
}

}  // namespace brevane::desktop
