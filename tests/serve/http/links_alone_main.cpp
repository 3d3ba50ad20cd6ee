// Built from the serve package alone, each of its libraries linked in whole,
// so the build fails as soon as any file of it needs a runner target; run
// as a test, the context service answers its health route in process.
#include "brevane/net/app/app.h"
#include "serve/http/api.h"

#include <cstdlib>
#include <iostream>

int main() {
  serve::api::ContextService service(serve::api::ServiceOptions{.exit_process = [](int) {}});
  auto request = brevane::net::Request::make("GET", "/healthz");
  const brevane::net::Response answer = service.app().handle(request);
  const bool ok = answer.status == 200 && answer.body.find("\"ok\"") != std::string::npos;
  std::cout << (ok ? "ok" : "failed") << std::endl;
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
