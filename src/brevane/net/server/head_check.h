// Judges the head of a request (request line and headers) from the bytes a
// client has sent so far, before the HTTP library takes the connection.
//
//   HeadVerdict v = check_head("GET / HTTP/1.1\r\nHost: x\r\n\r\n", {.max_head_bytes = 65536});
//   v.kind == HeadVerdict::Kind::complete
//
// Refused (with the status to answer): a head longer than max_head_bytes
// (431; 414 when the request line alone is), a target longer than
// max_target_bytes (414), a malformed request line or header line (400), an
// HTTP major version other than 1 (505), a Content-Length that is not a
// plain decimal number or that differs between two headers (400), a chunked
// body whose first chunk-size line (when it is already there) is malformed
// (400).
// Bare LF line ends are accepted as CR LF. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevane::net {

struct HeadLimits {
  std::size_t max_head_bytes = 65536;
  std::size_t max_target_bytes = 16384;
};

struct HeadVerdict {
  enum class Kind { incomplete, complete, refused };
  Kind kind = Kind::incomplete;
  int status = 0;          // for refused
  std::string message{};   // for refused
  std::string method{};    // when the request line could be read
  std::string target{};    // likewise, and within max_target_bytes
};

HeadVerdict check_head(std::string_view bytes, const HeadLimits& limits);

}  // namespace brevane::net
