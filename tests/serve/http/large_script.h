// A distinct translatable agent script of about `bytes` bytes: assignments,
// member reads and ifs whose names all carry `variant`, so no cache answers
// one variant's check from another's.
#pragma once

#include <cstddef>
#include <string>

namespace serve::api::testing {

inline std::string large_script(std::size_t bytes, int variant) {
  std::string code = "def run(app):\n    doc = app.ActiveDocument\n";
  for (int i = 0; code.size() < bytes; ++i) {
    const std::string n = std::to_string(variant) + "_" + std::to_string(i);
    switch (i % 3) {
      case 0: code += "    name_" + n + " = doc.Name\n"; break;
      case 1: code += "    if doc is not None:\n        part_" + n + " = app.ActiveDocument\n"; break;
      default: code += "    visible_" + n + " = app.Visible\n"; break;
    }
  }
  return code + "    return doc\n";
}

}  // namespace serve::api::testing
