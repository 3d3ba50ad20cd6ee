// The credential store backend on the desktop's Secret Service (the
// org.freedesktop.secrets service on the session bus, through libsecret,
// which is loaded on first use: no other component maps it).
// Each token is one item of the default collection, with the attributes
// "target" (BREVANE/<name>) and "user" (BREVANE) and the target as label.
//
//   if (secret_service_available()) SecretServiceStore store;
//
// Calls block on the session bus; any thread may call.
#pragma once

#include "brevane/config/secrets.h"

namespace brevane::config {

// True when a session bus is configured (DBUS_SESSION_BUS_ADDRESS) and a
// Secret Service runs on it or can be started by it, and libsecret, GLib
// and GIO can be loaded. Never starts a bus.
bool secret_service_available();

class SecretServiceStore : public SecretStore {
 public:
  bool is_available() const override { return true; }
  std::string backend_name() const override { return "secret-service"; }
  std::string location() const override { return "the desktop's Secret Service"; }

 protected:
  void store_entry(const std::string& target, std::string_view value) override;
  std::optional<std::string> load_entry(const std::string& target) override;
  void erase_entry(const std::string& target) override;
};

}  // namespace brevane::config
