// Extracts the installed ZURAZA build's API surface from its type libraries.
#include "scripts/extract_build_surface/extract_build_surface.h"

#include <iostream>

int main(int argc, char** argv) {
  return scripts::extract_build_surface::main_with(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                                   std::cerr);
}
