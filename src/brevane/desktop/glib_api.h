// GLib, GObject and GIO, loaded on first use: the functions of them that
// the tray and the Secret Service store call.
//
//   const GlibApi& g = glib_api();   // LibraryError when one cannot be loaded
//   g.g_object_unref(object);
//
// Loaded once for the process; a failed load is tried again on the next call.
#pragma once

#include "brevane/runtime/shared_library.h"

#include <gio/gio.h>

namespace brevane::desktop {

using brevane::runtime::LibraryError;
using brevane::runtime::SharedLibrary;

struct GlibApi {
  SharedLibrary glib{"libglib-2.0.so.0"};
  SharedLibrary gobject{"libgobject-2.0.so.0"};
  SharedLibrary gio{"libgio-2.0.so.0"};

  BREVANE_LIBRARY_FUNCTION(glib, g_error_free);
  BREVANE_LIBRARY_FUNCTION(glib, g_idle_add);
  BREVANE_LIBRARY_FUNCTION(glib, g_strcmp0);
  BREVANE_LIBRARY_FUNCTION(glib, g_variant_new);
  BREVANE_LIBRARY_FUNCTION(glib, g_variant_get);
  BREVANE_LIBRARY_FUNCTION(glib, g_variant_unref);
  BREVANE_LIBRARY_FUNCTION(glib, g_variant_iter_next);
  BREVANE_LIBRARY_FUNCTION(glib, g_variant_iter_free);
  BREVANE_LIBRARY_FUNCTION(glib, g_variant_type_checked_);
  BREVANE_LIBRARY_FUNCTION(gobject, g_object_unref);
  BREVANE_LIBRARY_FUNCTION(gobject, g_signal_connect_data);
  BREVANE_LIBRARY_FUNCTION(gio, g_bus_get_sync);
  BREVANE_LIBRARY_FUNCTION(gio, g_dbus_connection_call_sync);
};

const GlibApi& glib_api();

}  // namespace brevane::desktop
