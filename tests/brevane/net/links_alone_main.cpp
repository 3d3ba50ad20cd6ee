// Built from the HTTP core and the discovery file alone, so the build fails
// as soon as either needs a service target; run as a test, it serves one
// route, calls it over loopback and publishes and withdraws an entry.
#include "brevane/discovery/discovery.h"
#include "brevane/net/app/app.h"
#include "brevane/net/client/http_client.h"
#include "brevane/net/server/server.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <unistd.h>

int main() {
  using namespace brevane::net;
  App app{"alone", "1"};
  app.get("/ping", [](Request&) -> HandlerResult { return json_response({{"pong", true}}); });
  Server server(app);
  server.start("127.0.0.1", 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());

  const auto folder = std::filesystem::temp_directory_path() / ("net_alone_" + std::to_string(::getpid()));
  brevane::discovery::write_service(folder, "alone", url);
  const bool published = brevane::discovery::read_services(folder).contains("alone");
  brevane::discovery::remove_service(folder, "alone");
  std::filesystem::remove_all(folder);

  const Response answer = HttpClient{{.timeout_s = 5}}.get(url + "/ping");
  server.stop();
  const bool ok = published && answer.status == 200 && answer.body.find("pong") != std::string::npos;
  std::cout << (ok ? "ok" : "failed") << std::endl;
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
