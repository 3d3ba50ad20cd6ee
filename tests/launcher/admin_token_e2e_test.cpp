// The administrative routes of the services that `brevane up` starts,
// through the real command line and HTTP: without ZURAZA_ADMIN_TOKEN the
// launcher publishes a token of its own in the private discovery file, every
// administrative route of both halves refuses a request without it (another
// local user, who cannot read the file, included), and `brevane admin` and
// `brevane down` keep working for the folder's owner.
#include "local_folder.h"

#include "brevane/net/client/http_client.h"
#include "brevane/process/liveness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace launcher {
namespace {

using brevane::net::Headers;
using brevane::net::HttpClient;
using testing::LocalFolder;

const std::vector<std::string> AS_NOBODY = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

struct AdminRoute {
  const char* method;
  const char* path;
};

const AdminRoute ADMIN_ROUTES[] = {
    {"GET", "/ctx/v1/admin/state"},  {"POST", "/ctx/v1/admin/reload_graph"},  {"POST", "/ctx/v1/admin/shutdown"},
    {"GET", "/run/v1/admin/state"},  {"POST", "/run/v1/admin/clear_gencache"}, {"POST", "/run/v1/admin/shutdown"},
};

int status_of(const std::string& base, const AdminRoute& route, Headers headers) {
  if (std::string(route.method) == "POST") headers.set("Content-Type", "application/json");
  return HttpClient({.timeout_s = 30}).request(route.method, base + route.path, headers, "").status;
}

bool ends_soon(pid_t pid) {
  for (int i = 0; i < 300 && brevane::process_manager::process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !brevane::process_manager::process_alive(pid);
}

TEST(AdminTokenE2E, EveryAdministrativeRouteNeedsThePublishedTokenAndDownStillWorks) {
  LocalFolder folder;
  ASSERT_EQ(folder.brevane({"up", "--quiet"}).returncode, 0);
  const auto entries = folder.services();
  const std::string token = entries["combined"].value("admin_token", "");
  ASSERT_EQ(token.size(), 64u) << entries.dump();
  EXPECT_EQ(entries["context"]["admin_token"], token);
  EXPECT_EQ(entries["runner"]["admin_token"], token);
  const std::string runner_token = entries["runner"].value("token", "");
  const std::string base = entries["combined"]["url"];

  const Headers refused[] = {{}, {{"X-Admin-Token", ""}}, {{"X-Admin-Token", token + "x"}},
                             {{"X-Admin-Token", runner_token}}, {{"X-Runner-Token", runner_token}}};
  for (const AdminRoute& route : ADMIN_ROUTES) {
    for (const Headers& offered : refused) EXPECT_EQ(status_of(base, route, offered), 401) << route.path;
  }
  HttpClient http({.timeout_s = 30});
  for (const char* health : {"/healthz", "/ctx/healthz", "/run/healthz"}) {
    EXPECT_EQ(http.get(base + health).status, 200);
  }
  EXPECT_EQ(status_of(base, ADMIN_ROUTES[0], {{"X-Admin-Token", token}}), 200);
  EXPECT_EQ(status_of(base, ADMIN_ROUTES[3], {{"X-Admin-Token", token}}), 200);

  // The folder's owner reaches them through the command line, which reads the token where it was published.
  const auto state = folder.brevane({"admin", "--json-out", "state"});
  EXPECT_EQ(state.returncode, 0) << state.stdout_text << state.stderr_text;
  EXPECT_TRUE(nlohmann::json::parse(state.stdout_text)["ok"]);
  EXPECT_EQ(folder.brevane({"admin", "state", "--target", "runner"}).returncode, 0);
  EXPECT_EQ(folder.brevane({"admin", "clear-gencache"}).returncode, 0);
  EXPECT_EQ(folder.brevane({"admin", "reload-graph"}).returncode, 0);

  if (::geteuid() == 0) {
    // Another local user may enter the folder but not read the discovery file, and is refused.
    folder.open_to_others();
    const auto peek = folder.run({AS_NOBODY[0], AS_NOBODY[1], AS_NOBODY[2], AS_NOBODY[3], "cat",
                                  folder.services_file().string()});
    EXPECT_NE(peek.returncode, 0);
    EXPECT_NE(peek.stderr_text.find("Permission denied"), std::string::npos) << peek.stderr_text;
    const std::vector<std::vector<std::string>> shutdowns = {
        {"admin", "--hosted-url", base + "/ctx", "shutdown"},
        {"admin", "--runner-url", base + "/run", "shutdown", "--target", "runner"}};
    for (const auto& args : shutdowns) {
      const auto attempt = folder.brevane(args, AS_NOBODY);
      EXPECT_NE(attempt.returncode, 0);
      EXPECT_NE((attempt.stdout_text + attempt.stderr_text).find("invalid or missing X-Admin-Token"), std::string::npos)
          << attempt.stdout_text << attempt.stderr_text;
    }
    EXPECT_EQ(http.get(base + "/healthz").status, 200) << "still serving";
  } else {
    std::cout << "not root: the attempt as another user is left out\n";
  }

  const auto down = folder.brevane({"down"});
  EXPECT_EQ(down.returncode, 0) << down.stdout_text;
  EXPECT_NE(down.stdout_text.find("combined: stopped pid="), std::string::npos) << down.stdout_text;
  EXPECT_THROW(http.get(base + "/healthz"), brevane::net::HttpClientError);
}

TEST(AdminTokenE2E, BrevaneAdminShutdownEndsTheCombinedService) {
  LocalFolder folder;
  ASSERT_EQ(folder.brevane({"up", "--quiet"}).returncode, 0);
  const pid_t pid = folder.services()["combined"]["pid"].get<pid_t>();
  const auto bye = folder.brevane({"admin", "shutdown"});
  EXPECT_EQ(bye.returncode, 0) << bye.stdout_text << bye.stderr_text;
  EXPECT_TRUE(ends_soon(pid));
  EXPECT_EQ(folder.brevane({"down"}).returncode, 0);
}

}  // namespace
}  // namespace launcher
