// Little-endian reads from a byte buffer, every one checked against its end:
// a read past the end throws TypeLibError instead of touching other memory.
//
//   ByteReader in(bytes);
//   std::uint32_t magic = in.u32(0);
#pragma once

#include "brevane/typelib/typelib.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brevane::typelib {

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }
  // Throws unless [pos, pos + length) lies inside the buffer.
  void require(std::int64_t pos, std::int64_t length) const {
    if (pos < 0 || length < 0 || static_cast<std::uint64_t>(pos) + static_cast<std::uint64_t>(length) > bytes_.size())
      throw TypeLibError("type library truncated or offset out of range");
  }
  std::uint8_t u8(std::size_t pos) const {
    require(static_cast<std::int64_t>(pos), 1);
    return static_cast<std::uint8_t>(bytes_[pos]);
  }
  std::uint16_t u16(std::size_t pos) const {
    require(static_cast<std::int64_t>(pos), 2);
    return static_cast<std::uint16_t>(byte(pos) | byte(pos + 1) << 8);
  }
  std::uint32_t u32(std::size_t pos) const {
    require(static_cast<std::int64_t>(pos), 4);
    return byte(pos) | byte(pos + 1) << 8 | byte(pos + 2) << 16 | static_cast<std::uint32_t>(byte(pos + 3)) << 24;
  }
  std::int32_t i32(std::size_t pos) const { return static_cast<std::int32_t>(u32(pos)); }
  std::string text(std::size_t pos, std::size_t length) const {
    require(static_cast<std::int64_t>(pos), static_cast<std::int64_t>(length));
    return std::string(bytes_.substr(pos, length));
  }

 private:
  std::uint32_t byte(std::size_t pos) const { return static_cast<std::uint8_t>(bytes_[pos]); }
  std::string_view bytes_;
};

}  // namespace brevane::typelib
