// Reading the grounding context text in tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace serve::graph_search::test {

// The "  - ..." lines of the context's "API path:" section, in order; none
// when the section is absent.
inline std::vector<std::string> api_path_lines(const std::string& context) {
  std::vector<std::string> lines;
  const std::string heading = "\n\nAPI path:\n";
  const auto at = context.find(heading);
  if (at == std::string::npos) return lines;
  std::istringstream in(context.substr(at + heading.size()));
  for (std::string line; std::getline(in, line) && line.starts_with("  - ");) lines.push_back(line);
  return lines;
}

}  // namespace serve::graph_search::test
