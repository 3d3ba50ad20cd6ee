// An encoder for the Thrift compact protocol, the encoding of Parquet's page
// headers and file footer. It writes structs field by field; the caller
// gives field ids in ascending order within each struct.
//
//   CompactWriter w;
//   w.begin_struct();
//   w.field_i32(1, 2);              // field 1: i32 2
//   w.field_binary(4, "name");      // field 4: string
//   w.end_struct();                 // stop byte
//   w.bytes()                       // the encoded octets
//
// One writer encodes one message; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scripts::parquet {

// The compact protocol's type codes as they appear in field and list headers.
enum class CompactType : std::uint8_t {
  boolean_true = 1,
  boolean_false = 2,
  i8 = 3,
  i16 = 4,
  i32 = 5,
  i64 = 6,
  double_ = 7,
  binary = 8,
  list = 9,
  set = 10,
  map = 11,
  struct_ = 12,
};

class CompactWriter {
 public:
  // Opens a struct: a top-level message, a field's value after field_struct,
  // or a list element after begin_list of structs.
  void begin_struct();
  // Writes the stop byte and returns to the enclosing struct.
  void end_struct();

  void field_i32(std::int16_t id, std::int32_t value);
  void field_i64(std::int16_t id, std::int64_t value);
  void field_binary(std::int16_t id, std::string_view value);
  // The header of a struct-valued field; follow with begin_struct.
  void field_struct(std::int16_t id);
  // The header of a list-valued field; then write `size` elements with the
  // element functions below.
  void field_list(std::int16_t id, CompactType element, std::size_t size);

  void element_i32(std::int32_t value);
  void element_binary(std::string_view value);

  const std::string& bytes() const { return out_; }

 private:
  void field_header(std::int16_t id, CompactType type);
  void varint(std::uint64_t value);
  void zigzag(std::int64_t value);

  std::string out_;
  std::vector<std::int16_t> last_ids_;  // last field id of each open struct
};

}  // namespace scripts::parquet
