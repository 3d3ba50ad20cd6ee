/*
 * These cases decide which requests count as coming from and meant for this machine. The small
 * checks on host, origin and bind address are tested alone first, then loopback_refusal, which
 * applies such checks to a whole Request and yields a status and reason, or nothing when the
 * request may pass.
 */
#include "brevane/net/app/loopback_guard.h"

#include <gtest/gtest.h>

namespace brevane::net {
namespace {

TEST(LoopbackGuardTest, HostHeaders) {
  // Case, a trailing dot and a numeric port make no difference, and any 127.x.x.x address counts,
  // not just 127.0.0.1.
  for (const char* host : {"localhost", "LOCALHOST:8000", "localhost.", "127.0.0.1", "127.0.0.1:54321", "127.8.9.10",
                           "[::1]", "[::1]:8000"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"", "evil.example", "evil.example:80", "localhost.evil.example", "128.0.0.1",
                           "127.0.0.1.nip.io", "10.0.0.1", "localhost:80x", "[::2]", "0.0.0.0"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(LoopbackGuardTest, OriginHeaders) {
  EXPECT_TRUE(is_loopback_origin("http://localhost:3000"));
  EXPECT_TRUE(is_loopback_origin("https://127.0.0.1"));
  // An origin is a scheme, a host and perhaps a port. A path or a missing scheme disqualifies it,
  // and what stands before an @ is user information, so the host there is evil.example.
  for (const char* origin : {"null", "http://evil.example", "http://localhost@evil.example", "file://",
                             "http://127.0.0.1/path", "localhost"}) {
    EXPECT_FALSE(is_loopback_origin(origin)) << origin;
  }
}

// Either header alone is enough to refuse: the last request has a local Host and fails on its
// Origin. An absent header is no ground for refusal.
TEST(LoopbackGuardTest, RefusesForeignHostOrOriginOnly) {
  using brevane::net::Request;
  EXPECT_FALSE(loopback_refusal(Request::make("GET", "/healthz", {{"Host", "127.0.0.1:9"}})));
  EXPECT_FALSE(loopback_refusal(Request::make("GET", "/healthz")));  // HTTP/1.0 without Host
  EXPECT_TRUE(loopback_refusal(Request::make("GET", "/healthz", {{"Host", "rebound.example:9"}})));
  EXPECT_TRUE(loopback_refusal(
      Request::make("POST", "/v1/verify", {{"Host", "127.0.0.1:9"}, {"Origin", "https://evil.example"}})));
}

// Repetition is judged before the values, so neither order of a local and a foreign origin helps,
// and two local hosts fail too. Names are compared without case. One foreign Origin gives 403
// instead, which keeps the two reasons apart.
TEST(LoopbackGuardTest, RepeatedHostOrOriginIsRefused400WhateverTheySay) {
  using brevane::net::Request;
  const Headers local_then_foreign = {{"Host", "127.0.0.1:9"}, {"Origin", "http://localhost"}, {"origin", "https://evil.example"}};
  const Headers foreign_then_local = {{"Host", "127.0.0.1:9"}, {"Origin", "https://evil.example"}, {"Origin", "http://localhost"}};
  const Headers two_local_hosts = {{"Host", "127.0.0.1:9"}, {"HOST", "localhost:9"}};
  for (const Headers& headers : {local_then_foreign, foreign_then_local, two_local_hosts}) {
    const auto refusal = loopback_refusal(Request::make("GET", "/healthz", headers));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400) << refusal->reason;
  }
  EXPECT_EQ(repeated_host_or_origin(two_local_hosts), "more than one Host header");
  EXPECT_EQ(repeated_host_or_origin(foreign_then_local), "more than one Origin header");
  EXPECT_EQ(loopback_refusal(Request::make("GET", "/", {{"Origin", "https://evil.example"}}))->status, 403);
}

TEST(LoopbackGuardTest, AnAbsoluteFormTargetMustNameALoopbackHost) {
  using brevane::net::Request;
  // The Host header is local in every request below, so only the authority in the target can cause
  // a refusal.
  const brevane::net::Headers local{{"Host", "127.0.0.1:9"}};
  for (const char* target : {"http://localhost:9/healthz", "HTTP://127.0.0.1/healthz?x=1", "/healthz"}) {
    EXPECT_FALSE(loopback_refusal(Request::make("GET", target, local))) << target;
  }
  // The authority ends at the first slash or question mark, so the last target names evil.example
  // although it has no path.
  for (const char* target : {"http://evil.example/healthz", "https://evil.example:9/", "http://127.0.0.1@evil.example/",
                             "http://evil.example?x=1"}) {
    EXPECT_TRUE(loopback_refusal(Request::make("GET", target, local))) << target;
  }
  // Parsing moves the authority, port included, out of the target, so path and query read as they
  // would in the short form.
  const Request absolute = Request::make("GET", "http://evil.example:8/v1/x?q=1", local);
  EXPECT_EQ(absolute.target_authority, "evil.example:8");
  EXPECT_EQ(absolute.path, "/v1/x");
  EXPECT_EQ(absolute.query_value("q"), "1");
}

TEST(LoopbackGuardTest, BindAddresses) {
  EXPECT_TRUE(is_loopback_bind_address("127.0.0.1"));
  EXPECT_TRUE(is_loopback_bind_address("localhost"));
  EXPECT_FALSE(is_loopback_bind_address("0.0.0.0"));
  EXPECT_FALSE(is_loopback_bind_address("192.168.1.5"));
}

}  // namespace
}  // namespace brevane::net
