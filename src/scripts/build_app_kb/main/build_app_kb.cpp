// The application-constants builder and checker.
#include "scripts/build_app_kb/build_app_kb.h"

#include <iostream>

int main(int argc, char** argv) {
  return scripts::build_app_kb::main_with(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
