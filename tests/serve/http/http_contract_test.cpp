// The real service as a raw-socket client sees it: answers the server makes
// itself, and how the launcher starts and stops.
#include "launched_service.h"

#include "brevane/net/raw_connection.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using brevane::net::testing_raw::body_of;
using brevane::net::testing_raw::RawConnection;
using brevane::net::testing_raw::status_of;
using nlohmann::ordered_json;
using testing::LaunchedService;
using namespace std::chrono_literals;

// Reads the digits after the last colon, so a base URL ending in ":8123" gives 8123. The URL must
// carry a port: without one the last colon is the scheme's, and stoi throws on the "//" after it.
std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Opens a new connection for each request, so a malformed request or a close by the server cannot
// spill over into the next case.
std::string send_raw(const std::string& url, const std::string& request) {
  RawConnection connection(port_of(url));
  connection.send(request);
  return connection.read_answer();
}

TEST(HttpContractTest, EveryAnswerTheServerMakesItselfIsTheErrorEnvelope) {
  // The low body limit lets a few small chunks go over it.
  LaunchedService service({.env = {{"ZURAZA_MAX_BODY_BYTES", "2000"}}});
  const std::string url = service.wait_for_url();
  const std::string host = "Host: 127.0.0.1\r\n";
  std::string endless_chunks = "POST /v1/verify HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk announces 3e8, hexadecimal for 1000 bytes, so the six carry 6000 against the limit
  // of 2000. No Content-Length gives the size away and no zero-length chunk ends the body: the
  // server has to count as it reads and answer 413 before the body is complete.
  for (int i = 0; i < 6; ++i) endless_chunks += "3e8\r\n" + std::string(1000, 'x') + "\r\n";
  struct Case {
    std::string request;
    int status;
    std::string code;
  };
  // In order: no Host, two Hosts, a target naming a foreign host, an unsupported protocol version,
  // a negative length, a chunk size that is not hexadecimal, an overlong target, an overlong
  // header and the oversized body. The service's own routes should produce none of these answers.
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\n\r\n", 400, "invalid_request"},
      {"GET /healthz HTTP/1.1\r\n" + host + host + "\r\n", 400, "invalid_request"},
      {"GET http://evil.example/healthz HTTP/1.1\r\n" + host + "\r\n", 403, "invalid_request"},
      {"GET /healthz HTTP/2.0\r\n" + host + "\r\n", 505, "invalid_request"},
      {"POST /v1/verify HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400, "invalid_request"},
      {"POST /v1/verify HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "invalid_request"},
      {"GET /v1/symbol/" + std::string(70000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, "invalid_request"},
      {"GET /healthz HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431, "invalid_request"},
      {endless_chunks, 413, "payload_too_large"},
  };
  for (const Case& c : cases) {
    const std::string answer = send_raw(url, c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.request.substr(0, 60) << "\n" << answer.substr(0, 300);
    EXPECT_NE(answer.find("content-type: application/json"), std::string::npos) << answer.substr(0, 300);
    const ordered_json body = ordered_json::parse(body_of(answer), nullptr, false);
    // The defaults are chosen to fail: an envelope without "ok" reads as true, and one without a
    // version or code reads as an empty string.
    EXPECT_EQ(body.value("ok", true), false) << answer.substr(0, 300);
    EXPECT_EQ(body.value("version", ""), "v1");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(body.value("request_id", "").rfind("req_", 0), 0u) << answer.substr(0, 300);
    EXPECT_EQ(body["error"].value("code", ""), c.code);
  }
  // HEAD must give the status of GET but no body; Connection: close asks the server to end the
  // connection once the headers are out.
  const std::string head = send_raw(url, "HEAD /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(head), 200) << head;
  EXPECT_EQ(body_of(head), "");
}

TEST(HttpContractTest, SigtermLetsTheRequestInFlightFinishThenWithdrawsTheEntry) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  const std::string body = R"({"symbols": [{"name": "IApplication"}]})";
  RawConnection connection(port_of(url));
  // Content-Length announces all 39 bytes of the body but only 10 go out, so the server has to
  // keep waiting for the other 29.
  connection.send("POST /v1/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
  ASSERT_EQ(connection.read_for(300ms), "");  // the request is in flight
  ::kill(service.pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);  // lets the stop begin while the body is still owed
  // The rest arrives after the signal, so a 200 shows that the server went on reading a request it
  // had already begun.
  connection.send(body.substr(10));
  const std::string answer = connection.read_answer();
  EXPECT_EQ(status_of(answer), 200) << answer;
  // Status 0 means an orderly exit; a process that SIGTERM simply killed would not report it.
  EXPECT_EQ(service.wait_for_exit(20s), 0);
  EXPECT_FALSE(service.services().contains("context"));
}

TEST(HttpContractTest, AdminShutdownAnswersThenWithdrawsTheEntry) {
  LaunchedService service({});
  const std::string url = service.wait_for_url();
  // The token is read from services.json, so this has to come after wait_for_url, which returns
  // once the entry is there.
  brevane::net::Headers admin = service.admin_header();
  admin.set("Content-Type", "application/json");
  EXPECT_EQ(HttpClient().post(url + "/v1/admin/shutdown", "", admin).status, 200);
  EXPECT_EQ(service.wait_for_exit(20s), 0);
  EXPECT_FALSE(service.services().contains("context")) << service.services().dump();
}

TEST(HttpContractTest, ASecondServiceForTheSameFolderRefusesToStart) {
  LaunchedService first({});
  const std::string url = first.wait_for_url();
  // Both share one application folder and therefore one services.json, while the second keeps its
  // output files in its own temporary folder, so stderr_text below holds only its own words.
  LaunchedService second({.app_dir = first.app_dir()});
  EXPECT_EQ(second.wait_for_exit(20s), 1);
  EXPECT_NE(second.stderr_text().find("a context service is already running"), std::string::npos)
      << second.stderr_text();
  // The refused start must neither replace nor remove the first service's entry, and the first
  // must still answer.
  EXPECT_EQ(first.services()["context"]["url"], url);
  EXPECT_EQ(HttpClient().get(url + "/healthz").status, 200);
}

}  // namespace
}  // namespace serve::api
