/*
 * Builds a Thrift compact message by appending to one string. Field writers emit a header and then
 * the value, while list elements are bare values without headers. A stack holding the last field
 * id of each open struct lets a header store the step from the previous id, so a nested struct
 * must be closed before its parent's next field is written.
 */
#include "scripts/parquet/thrift_compact.h"

#include <stdexcept>

namespace scripts::parquet {

void CompactWriter::begin_struct() { last_ids_.push_back(0); }

void CompactWriter::end_struct() {
  if (last_ids_.empty()) throw std::logic_error("end_struct without begin_struct");
  out_ += '\0';
  last_ids_.pop_back();
}

void CompactWriter::field_header(std::int16_t id, CompactType type) {
  if (last_ids_.empty()) throw std::logic_error("field outside a struct");
  std::int16_t& last = last_ids_.back();
  const int delta = id - last;
  // A step of 1 to 15 shares one byte with the type: i32 field 4 after field 1 gives (3 << 4) | 5
  // = 0x35. Other steps write the type alone, then the whole id.
  if (delta > 0 && delta <= 15) {
    out_ += static_cast<char>((delta << 4) | static_cast<int>(type));
  } else {
    out_ += static_cast<char>(type);
    zigzag(id);
  }
  last = id;
}

void CompactWriter::varint(std::uint64_t value) {
  // Seven bits per byte, low bits first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02.
  while (value >= 0x80) {
    out_ += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out_ += static_cast<char>(value);
}

void CompactWriter::zigzag(std::int64_t value) {
  // Moves the sign to the lowest bit so that small negatives stay short: 0, -1, 1, -2 become 0, 1,
  // 2, 3.
  varint((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
}

void CompactWriter::field_i32(std::int16_t id, std::int32_t value) {
  field_header(id, CompactType::i32);
  zigzag(value);
}

void CompactWriter::field_i64(std::int16_t id, std::int64_t value) {
  field_header(id, CompactType::i64);
  zigzag(value);
}

void CompactWriter::field_binary(std::int16_t id, std::string_view value) {
  field_header(id, CompactType::binary);
  element_binary(value);
}

void CompactWriter::field_struct(std::int16_t id) { field_header(id, CompactType::struct_); }

void CompactWriter::field_list(std::int16_t id, CompactType element, std::size_t size) {
  field_header(id, CompactType::list);
  if (size < 15) {
    out_ += static_cast<char>((size << 4) | static_cast<std::size_t>(element));
  } else {
    out_ += static_cast<char>(0xf0 | static_cast<int>(element));
    varint(size);
  }
}

void CompactWriter::element_i32(std::int32_t value) { zigzag(value); }

void CompactWriter::element_binary(std::string_view value) {
  varint(value.size());
  out_ += value;
}

}  // namespace scripts::parquet
