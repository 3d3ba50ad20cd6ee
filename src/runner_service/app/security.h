// The runner's two token guards. A configured token must be matched exactly
// (no trimming). An unset or empty runner token lets every request through;
// the administrative routes are never open: without an admin token they
// refuse every request. The comparison takes the same time wherever the
// first difference lies.
//
//   auth(settings.RUNNER_TOKEN, req.header("X-Runner-Token"));      // HandlerError 401
//   admin_auth(settings.ADMIN_TOKEN, req.header("X-Admin-Token"));
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runner_service::app {

bool tokens_equal(std::string_view offered, std::string_view expected);

enum class Guard { none, runner, admin };

// The token guard of a route, by method and path below the runner's mount;
// it runs before the route's body is read.
Guard guard_of(const std::string& method, const std::string& path);

// 401 "invalid or missing X-Runner-Token".
void auth(const std::optional<std::string>& configured, const std::optional<std::string>& offered);
// 401 "invalid or missing X-Admin-Token", also when none is configured.
void admin_auth(const std::optional<std::string>& configured, const std::optional<std::string>& offered);

}  // namespace runner_service::app
