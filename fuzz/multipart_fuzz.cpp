// libFuzzer target: the multipart form parser. The input's first line, when
// it has one, is the Content-Type; the rest is the body.
#include "brevane/net/wire/http_error.h"
#include "brevane/net/wire/multipart.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view content_type = "multipart/form-data; boundary=XyZ";
  if (auto eol = input.find('\n'); eol != std::string_view::npos && eol < 200) {
    content_type = input.substr(0, eol);
    input.remove_prefix(eol + 1);
  }
  try {
    const auto form = brevane::net::parse_multipart_form(content_type, input);
    for (const auto& part : form.parts) {
      // Every part is a slice of the body.
      if (part.data.size() > input.size()) __builtin_trap();
    }
  } catch (const brevane::net::HttpError&) {
    // a refused form is an answer
  }
  return 0;
}
