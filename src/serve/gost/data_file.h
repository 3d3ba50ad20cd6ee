// Reading the GOST data files, which are all optional: a file that cannot be
// opened or read for an operating-system reason (missing, a folder in its
// place, no access) counts as absent, while one that is not valid UTF-8 is a
// broken data set and fails the reader.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace serve::gost_kb {

// A data file whose bytes are not valid UTF-8.
class DataFileDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's whole text, or nothing when it cannot be read. Throws
// DataFileDecodeError for bytes that are not valid UTF-8.
std::optional<std::string> read_optional_text(const std::filesystem::path& path);

}  // namespace serve::gost_kb
