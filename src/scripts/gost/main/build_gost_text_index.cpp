// Entry point of the build_gost_text_index tool.
#include "scripts/gost/build_gost_text_index.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  return scripts::build_gost_text_index::main(std::vector<std::string>(argv + 1, argv + argc));
}
