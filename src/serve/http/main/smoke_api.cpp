// Entry point of the smoke_api self-check: the context service over the
// configured knowledge base, driven in process.
#include "serve/http/smoke.h"

#include <exception>
#include <iostream>

int main() {
  try {
    serve::api::ContextService service(serve::api::ServiceOptions::from_settings());
    serve::api::smoke_api(service, std::cout);
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "smoke_api: " << e.what() << std::endl;
    return 1;
  }
}
