#include "serve/foundation/kb_json.h"

#include "brevane/text/json_text.h"

#include <simdjson.h>

#include <string>

namespace serve::kb {

namespace {

using Json = nlohmann::ordered_json;
namespace dom = simdjson::dom;

// Room for a typical line; the parser grows for longer ones.
constexpr std::size_t INITIAL_CAPACITY = 64 * 1024;

// Fills `out` with the value of `element`, numbers in the kinds the JSON
// library gives them (non-negative integers unsigned, negative ones signed).
// `zero` is set when an integer 0 was met: simdjson reads "-0" as that too,
// which the library keeps signed.
void convert(dom::element element, Json& out, bool& zero) {
  switch (element.type()) {
    case dom::element_type::ARRAY: {
      const dom::array items(element);
      out = Json::array();
      out.get_ref<Json::array_t&>().reserve(items.size());  // exact size: no spare capacity kept per node
      for (dom::element item : items) {
        Json value;
        convert(item, value, zero);
        out.push_back(std::move(value));
      }
      return;
    }
    case dom::element_type::OBJECT: {
      const dom::object fields(element);
      out = Json::object();
      out.get_ref<Json::object_t&>().reserve(fields.size());
      // operator[] keeps a repeated key at its first place with the last value, as the library's parser does.
      for (dom::key_value_pair field : fields) convert(field.value, out[std::string(field.key)], zero);
      return;
    }
    case dom::element_type::INT64: {
      const std::int64_t value = element.get_int64().value_unsafe();
      zero = zero || value == 0;
      if (value >= 0) {
        out = static_cast<std::uint64_t>(value);
      } else {
        out = value;
      }
      return;
    }
    case dom::element_type::UINT64: out = element.get_uint64().value_unsafe(); return;
    case dom::element_type::DOUBLE: out = element.get_double().value_unsafe(); return;
    case dom::element_type::STRING: out = std::string(element.get_string().value_unsafe()); return;
    case dom::element_type::BOOL: out = element.get_bool().value_unsafe(); return;
    case dom::element_type::NULL_VALUE: out = nullptr; return;
  }
}

}  // namespace

struct KbJsonParser::State {
  dom::parser parser;
  bool ready = false;
};

KbJsonParser::KbJsonParser() : state_(std::make_unique<State>()) {
  state_->ready = state_->parser.allocate(INITIAL_CAPACITY, KB_MAX_JSON_DEPTH) == simdjson::SUCCESS;
}

KbJsonParser::~KbJsonParser() = default;
KbJsonParser::KbJsonParser(KbJsonParser&&) noexcept = default;
KbJsonParser& KbJsonParser::operator=(KbJsonParser&&) noexcept = default;

std::optional<Json> KbJsonParser::parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!state_->ready) return brevane::text::parse_json_text(text);
  if (text.size() > state_->parser.capacity() &&
      state_->parser.allocate(text.size(), KB_MAX_JSON_DEPTH) != simdjson::SUCCESS) {
    return brevane::text::parse_json_text(text);
  }
  dom::element root;
  const simdjson::error_code error = state_->parser.parse(text.data(), text.size()).get(root);
  switch (error) {
    case simdjson::SUCCESS: {
      Json value;
      bool zero = false;
      convert(root, value, zero);
      if (zero && text.find("-0") != std::string_view::npos) return brevane::text::parse_json_text(text);
      return value;
    }
    case simdjson::DEPTH_ERROR: return std::nullopt;
    // Numbers simdjson does not represent (beyond 64 bits, out of the double
    // range) are valid JSON: the library's own parser judges every line
    // simdjson refuses, so both always agree.
    default: return brevane::text::parse_json_text(text);
  }
}

KbJsonParser::Shape KbJsonParser::shape(std::string_view text) {
  const auto shape_of = [](const std::optional<Json>& value) {
    return !value ? Shape::not_json : value->is_object() ? Shape::object : Shape::other;
  };
  if (text.starts_with("\xEF\xBB\xBF")) return Shape::not_json;
  if (!state_->ready || (text.size() > state_->parser.capacity() &&
                         state_->parser.allocate(text.size(), KB_MAX_JSON_DEPTH) != simdjson::SUCCESS)) {
    return shape_of(brevane::text::parse_json_text(text));
  }
  dom::element root;
  switch (state_->parser.parse(text.data(), text.size()).get(root)) {
    case simdjson::SUCCESS: return root.type() == dom::element_type::OBJECT ? Shape::object : Shape::other;
    case simdjson::DEPTH_ERROR: return Shape::not_json;
    default: return shape_of(brevane::text::parse_json_text(text));  // as parse() judges these
  }
}

}  // namespace serve::kb
