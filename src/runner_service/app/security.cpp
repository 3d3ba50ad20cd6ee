/*
 * Decides which token a route needs and checks the one offered. The pipeline asks guard_of() first
 * and then calls auth() or admin_auth(), which part ways when no token is configured: the first
 * lets the request pass, the second refuses it. Both compare through tokens_equal() and report
 * failure by throwing a 401 HandlerError.
 */
#include "runner_service/app/security.h"

#include "brevane/net/wire/http_error.h"
#include "brevane/text/digest.h"

namespace runner_service::app {

namespace {

void check(const std::string& configured, const std::optional<std::string>& offered, const char* message) {
  if (!offered || !tokens_equal(*offered, configured)) throw brevane::net::HandlerError(401, message);
}

}  // namespace

bool tokens_equal(std::string_view offered, std::string_view expected) {
  // Equal-length digests, compared without an early exit.
  const std::string a = brevane::text::sha256_hex(offered);
  const std::string b = brevane::text::sha256_hex(expected);
  unsigned char diff = 0;
  // Both digests are 64 hex characters whatever the token lengths, so a.size() bounds b too; one
  // differing bit anywhere leaves diff non-zero.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void auth(const std::optional<std::string>& configured, const std::optional<std::string>& offered) {
  if (configured && !configured->empty()) check(*configured, offered, "invalid or missing X-Runner-Token");
}

void admin_auth(const std::optional<std::string>& configured, const std::optional<std::string>& offered) {
  constexpr const char* message = "invalid or missing X-Admin-Token";
  if (!configured || configured->empty()) throw brevane::net::HandlerError(401, message);
  check(*configured, offered, message);
}

Guard guard_of(const std::string& method, const std::string& path) {
  // A new POST route must be added here too, otherwise it falls through to Guard::none and needs
  // no token.
  if (method == "POST" && (path == "/v1/setup" || path == "/v1/run" || path == "/v1/reset" || path == "/v1/introspect")) {
    return Guard::runner;
  }
  if ((method == "GET" && path == "/v1/admin/state") ||
      (method == "POST" && (path == "/v1/admin/clear_gencache" || path == "/v1/admin/shutdown"))) {
    return Guard::admin;
  }
  return Guard::none;
}

}  // namespace runner_service::app
