// The columnar export: writes the knowledge base's graph files as Parquet tables.
#include "scripts/build_parquet/build_parquet.h"

#include <iostream>

int main(int argc, char** argv) {
  return scripts::build_parquet::main_with(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
