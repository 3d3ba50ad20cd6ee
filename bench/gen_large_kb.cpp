// gen_large_kb [--scale N] FOLDER: writes the synthetic benchmark knowledge
// base into FOLDER (a knowledge-base folder: use it as ZURAZA_KB) and prints
// its size; --scale N makes N times the interfaces, enumerations and
// coclasses of the default shape.
#include "large_kb.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

constexpr const char* USAGE =
    "usage: gen_large_kb [--scale N] FOLDER\n"
    "Writes the synthetic benchmark knowledge base into FOLDER (use it as ZURAZA_KB);\n"
    "--scale N writes N times the interfaces, enumerations and coclasses.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::fputs(USAGE, stdout);
    return 0;
  }
  bench::LargeKbShape shape;
  int folder = 1;
  if (first == "--scale" && argc == 4) {
    const long scale = std::strtol(argv[2], nullptr, 10);
    if (scale < 1 || scale > 64) {
      std::fputs(USAGE, stderr);
      return 2;
    }
    shape.interfaces *= static_cast<std::size_t>(scale);
    shape.enumerations *= static_cast<std::size_t>(scale);
    shape.coclasses *= static_cast<std::size_t>(scale);
    folder = 3;
  }
  // A folder name that looks like an option is a mistyped option, not a folder.
  if (argc != folder + 1 || std::string_view(argv[folder]).starts_with("-")) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  try {
    const auto s = bench::write_large_kb(argv[folder], shape);
    std::printf("types %zu, members %zu, enum values %zu, doc topics %zu, edges %zu, build-surface keys %zu\n", s.types,
                s.members, s.enum_values, s.doc_topics, s.edges, s.surface_keys);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gen_large_kb: %s\n", error.what());
    return 1;
  }
}
