/*
 * Picks the admin token in a fixed order, a configured one, then the first non-empty one among the
 * live entries, then a new secret, and flags whether it has to be published.
 */
#include "launcher/admin_token.h"

#include "brevane/discovery/discovery.h"
#include "serve/foundation/ids.h"

#include <unistd.h>

namespace launcher::run_server {

AdminToken admin_token(const std::optional<std::string>& configured, const nlohmann::ordered_json& live) {
  if (configured && !configured->empty()) return {*configured, false};
  const auto own_pid = static_cast<std::int64_t>(::getpid());
  for (const auto& [name, entry] : live.items()) {
    if (!entry.is_object()) continue;
    // An entry without a pid reads as 0, which is never this process's pid, so its token still
    // counts.
    if (brevane::discovery::_int_or_default(entry.value("pid", nlohmann::ordered_json()), 0) == own_pid) continue;
    const auto published = entry.find("admin_token");
    if (published != entry.end() && published->is_string() && !published->get_ref<const std::string&>().empty()) {
      return {published->get<std::string>(), true};
    }
  }
  return {serve::ids::new_secret_token(), true};
}

}  // namespace launcher::run_server
