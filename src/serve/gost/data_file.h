// Reading the GOST data files, which are all optional: a file that cannot be
// opened or read for an operating-system reason (missing, a folder in its
// place, no access) counts as absent, and lines whose bytes are not valid
// UTF-8 (a stray byte, a file cut inside a character) are left out, with one
// warning per file on standard error (the service's log), so every route
// still answers from the rest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace serve::gost_kb {

// The file's text without its lines that are not valid UTF-8, or nothing
// when it cannot be read. Thread-safe.
std::optional<std::string> read_optional_text(const std::filesystem::path& path);

}  // namespace serve::gost_kb
