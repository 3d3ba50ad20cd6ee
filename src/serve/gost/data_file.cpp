#include "serve/gost/data_file.h"

#include "brevane/text/unicode.h"
#include "serve/foundation/json_lines.h"

namespace serve::gost_kb {

std::optional<std::string> read_optional_text(const std::filesystem::path& path) {
  auto text = serve::kb::read_text_file_if_readable(path);
  if (text && !brevane::text::is_valid_utf8(*text)) {
    throw DataFileDecodeError("GOST data file is not valid UTF-8: " + path.string());
  }
  return text;
}

}  // namespace serve::gost_kb
