// The Host and Origin headers every service of the launcher accepts, over
// raw HTTP to the real runtime: the context service and the runner alone, and
// the combined server with its mounted services and its own /healthz and
// /openapi.json. A client's ordinary request (one loopback Host, at most one
// loopback Origin) is answered without a token; a second Host or Origin is
// refused with 400 whichever comes first, a foreign one (a page on a name
// rebound to 127.0.0.1, another site's script) with 403.
#include "serve/http/launched_service.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using serve::api::testing::LaunchedService;
using serve::api::testing::raw_exchange;
using serve::api::testing::raw_status;

struct Service {
  const char* kind;
  std::vector<std::string> paths;
};

struct HeaderCase {
  const char* what;
  std::string headers;  // after the request line, without the blank line
  int status;
};

std::vector<HeaderCase> header_cases(const std::string& port) {
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  return {
      {"an ordinary request", host, 200},
      {"a local page's request", host + "Origin: http://localhost:5173\r\n", 200},
      {"two Host headers", host + "Host: 127.0.0.1:" + port + "\r\n", 400},
      {"a loopback Host, then a foreign one", host + "Host: rebound.example:" + port + "\r\n", 400},
      {"a loopback Origin, then a foreign one",
       host + "Origin: http://127.0.0.1:" + port + "\r\nOrigin: https://attacker.example\r\n", 400},
      {"a foreign Origin, then a loopback one",
       host + "Origin: https://attacker.example\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 400},
      {"two identical Origin headers", host + "Origin: http://localhost\r\nOrigin: http://localhost\r\n", 400},
      {"a rebound name as Host", "Host: rebound.example:" + port + "\r\n", 403},
      {"another site's page", host + "Origin: https://attacker.example\r\n", 403},
  };
}

TEST(HeaderChecksEndToEnd, EveryServiceTakesOneLoopbackHostAndOriginOnly) {
  const Service services[] = {
      {"context", {"/healthz", "/openapi.json"}},
      {"runner", {"/healthz", "/openapi.json"}},
      {"combined", {"/healthz", "/openapi.json", "/ctx/healthz", "/ctx/openapi.json", "/run/healthz"}},
  };
  for (const Service& s : services) {
    LaunchedService service({.args = {s.kind, "--port", "0"}, .entry = s.kind});
    const std::string url = service.wait_for_url();
    const std::string port = url.substr(url.rfind(':') + 1);
    for (const std::string& path : s.paths) {
      for (const HeaderCase& c : header_cases(port)) {
        const std::string answer =
            raw_exchange(url, "GET " + path + " HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
        EXPECT_EQ(raw_status(answer), c.status) << s.kind << " " << path << ": " << c.what << "\n" << answer;
      }
    }
  }
}

}  // namespace
}  // namespace launcher
