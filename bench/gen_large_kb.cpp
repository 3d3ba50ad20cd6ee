// gen_large_kb FOLDER: writes the synthetic benchmark knowledge base into
// FOLDER (a knowledge-base folder: use it as ZURAZA_KB) and prints its size.
#include "large_kb.h"

#include <cstdio>
#include <exception>
#include <string_view>

namespace {

constexpr const char* USAGE =
    "usage: gen_large_kb FOLDER\n"
    "Writes the synthetic benchmark knowledge base into FOLDER (use it as ZURAZA_KB).\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::fputs(USAGE, stdout);
    return 0;
  }
  // A folder name that looks like an option is a mistyped option, not a folder.
  if (argc != 2 || first.starts_with("-")) {
    std::fputs(USAGE, stderr);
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
