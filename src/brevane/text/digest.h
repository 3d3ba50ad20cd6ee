// Lower-case hexadecimal SHA-256 and SHA-1 digests of byte strings.
#pragma once

#include <string>
#include <string_view>

namespace brevane::text {

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

}  // namespace brevane::text
