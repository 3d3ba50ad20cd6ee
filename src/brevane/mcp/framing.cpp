#include "brevane/mcp/framing.h"

#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace brevane::mcp {
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c > 0x7F) return false;
  }
  return true;
}

// A body's JSON value: an object, or nullopt for the JSON literal null.
std::optional<Json> parse_body(const std::string& body) {
  if (!brevane::text::is_valid_utf8(body)) throw FramingError("message body is not UTF-8");
  auto value = brevane::text::parse_json_text(body);
  if (!value) throw FramingError("message body is not JSON");
  if (value->is_null()) return std::nullopt;
  if (!value->is_object()) throw FramingError("message is not a JSON object");
  return value;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FramingError(std::string("cannot write a reply: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool MessageReader::fill() {
  if (at_end_) return false;
  if (position_ > 0) {
    buffer_.erase(0, position_);
    position_ = 0;
  }
  char chunk[READ_CHUNK];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      at_end_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> MessageReader::read_line() {
  for (;;) {
    const auto newline = buffer_.find('\n', position_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(position_, newline + 1 - position_);
      position_ = newline + 1;
      return line;
    }
    if (!fill()) {
      if (position_ >= buffer_.size()) return std::nullopt;
      std::string rest = buffer_.substr(position_);
      position_ = buffer_.size();
      return rest;
    }
  }
}

std::string MessageReader::read_bytes(std::size_t count) {
  while (buffer_.size() - position_ < count && fill()) {
  }
  const std::size_t take = std::min(count, buffer_.size() - position_);
  std::string bytes = buffer_.substr(position_, take);
  position_ += take;
  return bytes;
}

std::optional<Json> MessageReader::read() {
  if (!framing_known_) {
    if (position_ >= buffer_.size() && !fill()) return std::nullopt;
    framing_ = buffer_[position_] == '{' ? Framing::newline : Framing::content_length;
    framing_known_ = true;
  }
  return framing_ == Framing::newline ? read_json_line() : read_frame();
}

std::optional<Json> MessageReader::read_frame() {
  std::map<std::string, std::string> headers;
  for (;;) {
    const auto line = read_line();
    if (!line) return std::nullopt;
    if (brevane::text::ascii_strip(*line).empty()) break;
    if (!is_ascii(*line)) throw FramingError("a header line is not ASCII");
    std::string text = *line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto colon = text.find(':');
    std::string name = colon == std::string::npos ? text : text.substr(0, colon);
    headers[brevane::text::ascii_lower(name)] = colon == std::string::npos ? "" : brevane::text::ascii_strip(text.substr(colon + 1));
  }
  const std::string length_text = headers.contains("content-length") ? headers["content-length"] : "0";
  const auto length = brevane::text::parse_int(length_text);
  if (!length) throw FramingError("Content-Length is not an integer: " + length_text);
  if (*length <= 0) return std::nullopt;
  return parse_body(read_bytes(static_cast<std::size_t>(*length)));
}

std::optional<Json> MessageReader::read_json_line() {
  for (;;) {
    const auto line = read_line();
    if (!line) return std::nullopt;
    if (brevane::text::ascii_strip(*line).empty()) continue;
    return parse_body(*line);
  }
}

std::string reply_text(const Json& reply) { return brevane::text::dumps(reply); }

void write_message(int fd, const Json& reply, Framing framing) {
  const std::string body = reply_text(reply);
  if (framing == Framing::newline) {
    write_all(fd, body + "\n");
  } else {
    write_all(fd, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

}  // namespace brevane::mcp
