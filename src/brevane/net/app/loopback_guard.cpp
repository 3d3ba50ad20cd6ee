/*
 * Decides whether a request was addressed to this machine by a loopback name. The authority, Host
 * and Origin tests all reduce to host_part, which strips the port, and is_loopback_name, which
 * judges the text alone and asks no resolver. loopback_refusal turns down repeated headers first,
 * then tests the target, Host and Origin in that order, and the first failure supplies the reason.
 */
#include "brevane/net/app/loopback_guard.h"

#include "brevane/text/ascii.h"

#include <arpa/inet.h>

namespace brevane::net {

namespace {

using brevane::text::ascii_lower;

bool all_digits(std::string_view s) {
  // An empty port counts as malformed, so "localhost:" yields no host.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host part of "host[:port]" / "[v6][:port]"; nullopt when malformed.
std::optional<std::string> host_part(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Only a colon and digits may follow the bracket: "[::1]:8000" gives "[::1]", "[::1]x" gives
    // nullopt. The brackets stay in the result, which is why is_loopback_name knows that spelling.
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return std::nullopt;
    return std::string(authority.substr(0, close + 1));
  }
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos) return std::string(authority);
  // Splitting at the first colon makes a bare "::1" fail, since the remainder ":1" is not all
  // digits. That spelling is accepted only as a bind address, which skips host_part.
  if (!all_digits(authority.substr(colon + 1))) return std::nullopt;
  return std::string(authority.substr(0, colon));
}

bool is_loopback_name(std::string_view host) {
  std::string h = ascii_lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  in_addr address{};
  // inet_pton takes only the full four-part form, so other names and short forms such as "127.1"
  // end here.
  if (inet_pton(AF_INET, h.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  auto name = host_part(host);
  return name && is_loopback_name(*name);
}

bool is_loopback_origin(std::string_view origin) {
  const std::string lowered = ascii_lower(origin);
  std::string_view rest = lowered;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.substr(0, scheme.size()) == scheme) {
      rest.remove_prefix(scheme.size());
      // An origin consists of scheme, host and port, so a path or user part makes it unparsable.
      if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos) return false;
      return is_loopback_host(rest);
    }
  }
  return false;
}

bool is_loopback_bind_address(std::string_view address) { return is_loopback_name(address); }

std::optional<std::string> repeated_host_or_origin(const Headers& headers) {
  std::size_t hosts = 0;
  std::size_t origins = 0;
  for (const auto& [name, value] : headers) {
    hosts += header_name_equal(name, "Host") ? 1 : 0;
    origins += header_name_equal(name, "Origin") ? 1 : 0;
  }
  if (hosts > 1) return "more than one Host header";
  if (origins > 1) return "more than one Origin header";
  return std::nullopt;
}

std::optional<LoopbackRefusal> loopback_refusal(const brevane::net::Request& request) {
  if (auto reason = repeated_host_or_origin(request.headers)) return LoopbackRefusal{400, *reason};
  const auto forbidden = [](std::string reason) { return LoopbackRefusal{403, std::move(reason)}; };
  if (!request.target_authority.empty() && !is_loopback_host(request.target_authority)) {
    return forbidden("request target must name a loopback host");
  }
  if (auto host = request.header("Host"); host && !is_loopback_host(*host)) {
    return forbidden("Host header must name a loopback host");
  }
  if (auto origin = request.header("Origin"); origin && !is_loopback_origin(*origin)) {
    return forbidden("cross-origin requests are not accepted");
  }
  return std::nullopt;
}

}  // namespace brevane::net
