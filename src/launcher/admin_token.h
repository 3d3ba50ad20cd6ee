// The admin token of a launch, which every administrative route of the
// services it serves requires: ZURAZA_ADMIN_TOKEN when set; else the token
// that a live launcher of the same application folder published, so that
// services started one by one share one; else one made now. A token that
// was not configured is published as "admin_token" in the launcher's
// discovery entries, the file being private to the folder's owner.
//
//   AdminToken admin = admin_token(settings.ADMIN_TOKEN, discovery::clean_stale(app_dir));
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace launcher::run_server {

struct AdminToken {
  std::string value;
  bool publish = false;  // not configured: clients find it in services.json
};

// `live` holds the folder's live discovery entries; entries of this process
// are not taken.
AdminToken admin_token(const std::optional<std::string>& configured, const nlohmann::ordered_json& live);

}  // namespace launcher::run_server
