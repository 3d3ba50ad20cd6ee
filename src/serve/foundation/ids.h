// Request, session and job identifiers: minted ids are a prefix, "_" and 24
// lower-case hex digits taken from a random version-4 UUID ("req_", "sess_",
// "job_"); client-supplied ids are cleaned to [A-Za-z0-9_.:-] and cut to 128
// characters.
//
//   sanitize(header_value, "req")  // the cleaned header, or a new "req_..." id
//
// Minted ids draw on the kernel's random source a block at a time, per
// thread; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace serve::ids {

// Longest client-supplied id that is kept.
inline constexpr std::size_t _MAX_LEN = 128;

// A minted id: prefix, "_", the first 24 hex digits of a new UUID4.
std::string _gen(std::string_view prefix);

std::string new_request_id();
std::string new_session_id();
std::string new_job_id();

// A secret of 64 lower-case hex digits from 32 random bytes (the token a
// runner makes itself at start-up).
std::string new_secret_token();

// The client's id without disallowed characters, at most _MAX_LEN long; a
// new id with `prefix` when the value is absent, empty or nothing survives.
std::string sanitize(std::optional<std::string_view> value, std::string_view prefix);

}  // namespace serve::ids
