#include "serve/python/refused_attributes.h"

#include <algorithm>
#include <array>

namespace serve::python {

namespace {

// Attributes without a leading "_" that lead from an object to a frame, and
// from a frame to its globals, builtins or caller. Sorted.
constexpr std::array<std::string_view, 17> FRAME_ATTRIBUTES = {
    "ag_await", "ag_code",  "ag_frame",   "cr_await", "cr_code",  "cr_frame",
    "f_back",   "f_builtins", "f_code",   "f_globals", "f_locals", "f_trace",
    "gi_code",  "gi_frame", "gi_yieldfrom", "tb_frame", "tb_next",
};

static_assert(std::is_sorted(FRAME_ATTRIBUTES.begin(), FRAME_ATTRIBUTES.end()));

// The attribute name sits at the end of an attribute expression.
AttributeUse attribute_use(const PyNode& node, std::string_view name) {
  AttributeUse use{std::string(name), node.end_lineno, std::nullopt};
  if (node.end_col_offset && *node.end_col_offset >= static_cast<int>(name.size())) {
    use.col = *node.end_col_offset - static_cast<int>(name.size());
  }
  return use;
}

}  // namespace

bool is_refused_attribute(std::string_view name) {
  return name.starts_with('_') || std::binary_search(FRAME_ATTRIBUTES.begin(), FRAME_ATTRIBUTES.end(), name);
}

std::vector<AttributeUse> refused_attribute_uses(const PyNode& node) {
  std::vector<AttributeUse> uses;
  if (node.is("Attribute")) {
    const std::string_view name = node.text("attr").value_or("");
    if (is_refused_attribute(name)) uses.push_back(attribute_use(node, name));
  } else if (node.is("MatchClass")) {
    for (const std::string& name : node.texts("kwd_attrs")) {
      if (is_refused_attribute(name)) uses.push_back({name, node.lineno, node.col_offset});
    }
  }
  return uses;
}

std::vector<AttributeUse> refused_attribute_uses(const SyntaxTree& tree) {
  std::vector<AttributeUse> uses;
  for (const PyNode* node : breadth_first(tree.root())) {
    for (AttributeUse& use : refused_attribute_uses(*node)) uses.push_back(std::move(use));
  }
  return uses;
}

}  // namespace serve::python
