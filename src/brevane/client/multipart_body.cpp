/*
 * Joins a form's fields and files into one body string, with the content type that names its
 * boundary. Values and file contents are copied in unescaped, so a boundary is drawn first and
 * drawn again while it occurs in them.
 */
#include "brevane/client/multipart_body.h"

#include <random>

namespace brevane::client {
namespace {

std::string random_boundary() {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::random_device device;
  std::string boundary = "brevane-";
  // Each step adds one hex digit, 32 in all, or 128 bits, so a second draw is hardly ever needed.
  for (int i = 0; i < 32; ++i) boundary += DIGITS[device() % 16];
  return boundary;
}

bool appears_in(const Form& form, const std::string& boundary) {
  for (const auto& [name, value] : form.fields) {
    if (value.find(boundary) != std::string::npos || name.find(boundary) != std::string::npos) return true;
  }
  for (const auto& file : form.files) {
    if (file.content.find(boundary) != std::string::npos) return true;
  }
  return false;
}

// Quotes and backslashes in a disposition parameter are escaped; line breaks
// are dropped so a name cannot add header lines.
std::string quoted(const std::string& text) {
  // For example, a"b becomes "a\"b", with the outer quotes included.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

MultipartBody encode_multipart(const Form& form) {
  std::string boundary = random_boundary();
  while (appears_in(form, boundary)) boundary = random_boundary();
  std::string body;
  for (const auto& [name, value] : form.fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(name) + "\r\n\r\n" + value + "\r\n";
  }
  for (const auto& file : form.files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(file.name) +
            "; filename=" + quoted(file.filename) + "\r\nContent-Type: " + file.content_type + "\r\n\r\n" +
            file.content + "\r\n";
  }
  // The two trailing dashes mark the end of the form; a form without parts consists of this line
  // alone.
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

}  // namespace brevane::client
