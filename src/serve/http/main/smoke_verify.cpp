// Entry point of the smoke_verify self-check: the verdicts of a fixed list
// of symbols against the configured API index.
#include "serve/http/smoke.h"

#include <exception>
#include <iostream>

int main() {
  try {
    serve::api::smoke_verify(serve::verify::Index::load(), std::cout);
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "smoke_verify: " << e.what() << std::endl;
    return 1;
  }
}
