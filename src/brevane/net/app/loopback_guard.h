// The guard of a service bound to loopback: a request is refused (403) when
// its Host header names anything but a loopback name or address, or when it
// carries an Origin header whose host is not loopback, or when its target is
// in absolute form ("http://host/path") with a host that is not loopback. A
// web page the user visits can then neither send cross-site requests to the
// local service nor reach it through a DNS name rebound to 127.0.0.1. A
// request with two Host or two Origin headers cannot be judged by either and
// is refused (400) whatever they say.
//
//   loopback_refusal(request)   // nullopt, or the status and reason to refuse
//
// Loopback hosts: "localhost" (any letter case, an optional final dot),
// IPv4 addresses 127.0.0.0/8 and "[::1]", each with an optional ":port".
// A request without a Host header (HTTP/1.0) passes the Host test. Pure;
// safe from any thread.
#pragma once

#include "brevane/net/wire/request.h"

#include <optional>
#include <string>
#include <string_view>

namespace brevane::net {

// Whether `host` (a Host header value, optionally with ":port") is loopback.
bool is_loopback_host(std::string_view host);
// Whether `origin` ("http://localhost:8000") has a loopback host; "null" and
// anything unparsable are not loopback.
bool is_loopback_origin(std::string_view origin);
// Whether a bind address is a loopback address or "localhost".
bool is_loopback_bind_address(std::string_view address);

// Why a request's headers cannot be judged: more than one Host or more than
// one Origin header. The server refuses such requests for every service.
std::optional<std::string> repeated_host_or_origin(const Headers& headers);

struct LoopbackRefusal {
  int status;  // 400 for repeated headers, else 403
  std::string reason;
};

std::optional<LoopbackRefusal> loopback_refusal(const brevane::net::Request& request);

}  // namespace brevane::net
