// Asks the live runner for the real member names of an interface: one POST
// to its /v1/introspect, which reads the installed type libraries.
//
//   auto names = introspect_members_via_runner("IPart7", "http://127.0.0.1:8765/", token);
//   if (names) use(*names);   // possibly empty; nullopt: the runner gave no usable answer
//
// Every failure once the request is formed gives nullopt: refused or slow
// connection, any non-2xx status (401 wrong token, 404 unknown interface,
// 5xx), a body that is not a JSON object holding a `members` list, a scheme
// other than http or https. Redirects are not followed, so the runner token
// goes to the configured runner URL only. Each call opens its own connection
// and caches nothing; it blocks the calling thread for at most `timeout_s`.
// Safe from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::runtime_classify {

// The runner reads type libraries from disk; 8 s covers a cold start.
inline constexpr double DEFAULT_INTROSPECT_TIMEOUT_S = 8.0;
inline constexpr std::string_view INTROSPECT_USER_AGENT = "zuraza-classify";

// The introspection URL: `runner_url` without trailing "/", then
// "/v1/introspect". Throws std::invalid_argument for a URL without a scheme
// (no ":" before its first "/").
std::string introspect_url(std::string_view runner_url);

// The names of the runner's `members` entries, in answer order, skipping
// entries that are not objects or have no set `name`. An empty or unset
// token sends no X-Runner-Token header. Throws std::invalid_argument as
// introspect_url does.
std::optional<std::vector<std::string>> introspect_members_via_runner(
    std::string_view interface_name, std::string_view runner_url,
    const std::optional<std::string>& runner_token = std::nullopt,
    double timeout_s = DEFAULT_INTROSPECT_TIMEOUT_S);

}  // namespace serve::runtime_classify
