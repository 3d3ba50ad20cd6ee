// The stub tool: writes (and with --compile builds) the C# stub assembly of
// the ZURAZA API from a knowledge-base folder.
#include "scripts/build_csharp_stubs/stub_tool.h"

#include <iostream>

int main(int argc, char** argv) {
  return scripts::build_csharp_stubs::main_with(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
