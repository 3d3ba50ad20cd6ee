// The client-key and administrator-token checks of the context service's
// routes. A configured secret must be matched exactly (no trimming, no case
// folding). An unset or empty client key lets every request through; the
// administrative routes are never open: without an admin token they refuse
// every request.
//
//   _auth(service_key, req.header("X-API-Key"));          // throws unauthorized (401)
//   _admin_auth(admin_token, req.header("X-Admin-Token"));
//
// The comparison takes the same time whatever the offered value, so response
// times tell an attacker nothing about how much of a guess was right.
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace serve::api {

// Equality of two secrets in time independent of their contents and of
// where they first differ (both are reduced to SHA-256 digests first).
bool secrets_equal(std::string_view offered, std::string_view expected);

// Throws serve::errors::unauthorized("invalid or missing X-API-Key") when
// `configured` is set and not empty and `offered` is missing or differs.
void _auth(const std::optional<std::string>& configured, const std::optional<std::string>& offered);

// Throws serve::errors::unauthorized("invalid or missing X-Admin-Token")
// unless `configured` is set, not empty and equal to `offered`.
void _admin_auth(const std::optional<std::string>& configured, const std::optional<std::string>& offered);

}  // namespace serve::api
