// Damage to a knowledge-base file. kb_file_problem: why it holds nothing to
// read (missing, a folder, empty, unreadable); start-up refuses a required
// file with this reason and reports an optional one. json_lines_damage: the
// lines of a JSON Lines file that its reader skips, or that its bytes are
// not UTF-8.
//
//   if (auto problem = kb_file_problem(path)) std::cerr << path << " is " << *problem;
//   // "missing", "a folder", "empty", "unreadable: Permission denied"
//   json_lines_damage(path, {.skips_non_objects = false}).skipped_lines   // 2: a cut line, a bad one
//
// Stateless; safe from any thread. kb_file_problem reads at most up to the
// first byte that is not white space; json_lines_damage reads the whole
// file, a piece at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace serve::kb {

std::optional<std::string> kb_file_problem(const std::filesystem::path& path);

// How a reader takes the lines of its JSON Lines file.
struct JsonLinesRule {
  bool skips_non_objects = true;  // false: a JSON line that is no object fails the read, never skipped
  bool needs_utf8 = true;         // false: bytes that are not UTF-8 spoil only their own lines
  bool drops_byte_order_mark = false;  // one at the start of the file is not part of its first line
};

struct JsonLinesDamage {
  std::size_t skipped_lines = 0;  // not blank, yet not JSON (or no object, where such lines are skipped)
  bool not_utf8 = false;          // the reader takes nothing from the file; skipped_lines is 0
};

// Throws std::system_error when the file cannot be opened or read.
JsonLinesDamage json_lines_damage(const std::filesystem::path& path, const JsonLinesRule& rule);

}  // namespace serve::kb
