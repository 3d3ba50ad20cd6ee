// gen_large_kb FOLDER [FACTOR]: writes the synthetic benchmark knowledge
// base into FOLDER (a knowledge-base folder: use it as ZURAZA_KB), FACTOR
// times its default shape (1), and prints its size.
#include "large_kb.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace {

constexpr const char* USAGE =
    "usage: gen_large_kb FOLDER [FACTOR]\n"
    "Writes the synthetic benchmark knowledge base into FOLDER (use it as ZURAZA_KB),\n"
    "FACTOR (a whole number, 1 by default) times its default shape.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::fputs(USAGE, stdout);
    return 0;
  }
  // A folder name that looks like an option is a mistyped option, not a folder.
  const std::string_view factor_text = argc > 2 ? argv[2] : "1";
  const bool factor_valid = !factor_text.empty() && factor_text.size() <= 3 &&
                            factor_text.find_first_not_of("0123456789") == std::string_view::npos &&
                            factor_text != "0";
  if (argc < 2 || argc > 3 || first.starts_with("-") || !factor_valid) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  try {
    const auto factor = static_cast<std::size_t>(std::stoul(std::string(factor_text)));
    const auto s = bench::write_large_kb(argv[1], bench::LargeKbShape{}.scaled(factor));
    std::printf("types %zu, members %zu, enum values %zu, doc topics %zu, edges %zu, build-surface keys %zu\n", s.types,
                s.members, s.enum_values, s.doc_topics, s.edges, s.surface_keys);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gen_large_kb: %s\n", error.what());
    return 1;
  }
}
