// gen_large_kb FOLDER: writes the synthetic benchmark knowledge base into
// FOLDER (a knowledge-base folder: use it as ZURAZA_KB) and prints its size.
#include "large_kb.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_large_kb FOLDER\n");
    return 2;
  }
  try {
    const auto s = bench::write_large_kb(argv[1]);
    std::printf("types %zu, members %zu, enum values %zu, doc topics %zu, edges %zu, build-surface keys %zu\n", s.types,
                s.members, s.enum_values, s.doc_topics, s.edges, s.surface_keys);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gen_large_kb: %s\n", error.what());
    return 1;
  }
}
