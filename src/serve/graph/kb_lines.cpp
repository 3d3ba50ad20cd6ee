#include "serve/graph/kb_lines.h"

#include "brevane/text/unicode.h"

namespace serve::graph_search {

std::optional<std::string> read_optional_text(const fs::path& path) {
  if (!kb::path_exists(path)) return std::nullopt;
  std::string text = kb::read_text_file(path);
  if (!brevane::text::is_valid_utf8(text)) {
    throw kb::KnowledgeBaseFormatError(path.string() + ": not valid UTF-8");
  }
  return text;
}

bool truthy(const kb::Json& value) {
  switch (value.type()) {
    case kb::Json::value_t::null: return false;
    case kb::Json::value_t::boolean: return value.get<bool>();
    case kb::Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case kb::Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case kb::Json::value_t::number_float: return value.get<double>() != 0.0;
    case kb::Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case kb::Json::value_t::array:
    case kb::Json::value_t::object: return !value.empty();
    default: return false;
  }
}

}  // namespace serve::graph_search
