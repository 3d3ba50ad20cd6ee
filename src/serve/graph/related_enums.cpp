/*
 * Walks the members of the given types and gathers the enumeration names found in their parameter
 * and return types, then removes repeats and cuts the list to the limit. Types that are not
 * enumerations add an empty string to the raw list handed to _dedupe.
 */
#include "serve/graph/related_enums.h"

#include "brevane/text/unicode.h"
#include "serve/graph/dedupe.h"

namespace serve::graph_search {
namespace {

// The enumeration named by a type object whose typekind is exactly "enum".
std::string enum_name_of(const kb::Json& type_object) {
  if (kb::text_field(type_object, "typekind") != "enum") return {};
  auto name = kb::text_field(type_object, "api_type");
  return name.empty() ? kb::text_field(type_object, "name") : name;
}

}  // namespace

std::vector<std::string> _related_enums(const serve::verify::Index& ix, const std::vector<std::string>& type_names,
                                        int limit) {
  std::vector<std::string> found;
  for (const auto& type_name : type_names) {
    if (!ix.type_node(type_name)) continue;
    // The owner table is searched by the lower-cased name, while member_nodes below gets the name
    // as written.
    const auto* members = ix.members_by_owner().find(brevane::text::lower(type_name));
    if (!members) continue;
    for (const auto& member : *members) {
      for (const auto& node : ix.member_nodes(type_name, member)) {
        const kb::Json& parameters = kb::field(node, "parameters");
        if (parameters.is_array()) {
          for (const auto& param : parameters) {
            if (param.is_object()) found.push_back(enum_name_of(kb::field(param, "type")));
          }
        }
        found.push_back(enum_name_of(kb::field(node, "return_type")));
      }
    }
  }
  auto names = _dedupe(found);
  // Must come before the cast: a negative limit turned into size_t would be huge and cut nothing.
  if (limit <= 0) return {};
  if (names.size() > static_cast<std::size_t>(limit)) names.resize(static_cast<std::size_t>(limit));
  return names;
}

}  // namespace serve::graph_search
