// Extracts the coclass co-implementation groups of the ZURAZA type libraries.
#include "scripts/extract_tlb_relations/extract_tlb_relations.h"

#include <iostream>

int main(int argc, char** argv) {
  return scripts::extract_tlb_relations::main_with(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                                   std::cerr);
}
