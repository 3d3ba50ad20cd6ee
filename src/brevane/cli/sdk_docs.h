// The built-in documentation: eight fixed sections of plain text on starting
// the services, the agent loop, the client library, the command line,
// configuration, verification tiers, the MCP adapter and security limits.
//
//   render("cli")   // "# CLI Reference\n\nCommon commands:\n..."
//   render()        // all eight sections, separated by one empty line
//   get_section("Quickstart")   // throws UnknownSection (names are exact)
//
// Constant data; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevane::cli {

struct SDKDocSection {
  std::string name;   // command-line key, lower case with hyphens
  std::string title;  // heading
  std::string body;   // several lines, no leading or trailing white space
  bool operator==(const SDKDocSection&) const = default;
};

// A section name that is not one of the eight.
class UnknownSection : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

const std::vector<SDKDocSection>& sections();
std::vector<std::string> section_names();
// Exact match on the name; throws UnknownSection naming the valid sections.
const SDKDocSection& get_section(const std::string& name);

// An absent or empty `section` selects all sections in order.
nlohmann::ordered_json as_dict(const std::optional<std::string>& section = std::nullopt);
// "# <title>", an empty line and the body, per section, joined by "\n\n";
// no final line break.
std::string render(const std::optional<std::string>& section = std::nullopt);

}  // namespace brevane::cli
