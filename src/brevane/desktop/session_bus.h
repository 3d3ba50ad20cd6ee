// Names on the desktop's session bus, asked of the bus daemon.
//
//   if (session_bus_has_name("org.freedesktop.secrets", {.timeout_ms = 3000, .or_activatable = true})) ...
//
// Loads GLib and GIO (glib_api.h) and throws their LibraryError when they
// cannot be loaded; false when there is no bus or it does not answer in time.
#pragma once

namespace brevane::desktop {

struct NameQuery {
  int timeout_ms = 2000;
  bool or_activatable = false;  // a name the bus can start counts too
};

bool session_bus_has_name(const char* name, NameQuery query);

}  // namespace brevane::desktop
