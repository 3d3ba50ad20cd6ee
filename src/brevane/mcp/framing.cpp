#include "brevane/mcp/framing.h"

#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

namespace brevane::mcp {
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x7F; });
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "Name: value" with a header token as the name (blanks before the colon
// allowed): the first line of a frame. JSON never looks like that.
bool opens_frame(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0 || !is_token_char(line[0])) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return is_token_char(c) || c == ' ' || c == '\t'; });
}

std::variant<Json, Rejection> parse_message(const std::string& body) {
  if (!brevane::text::is_valid_utf8(body)) return Rejection{PARSE_ERROR, "Parse error: the message is not UTF-8"};
  auto value = brevane::text::parse_json_text(body);
  if (!value) {
    return Rejection{PARSE_ERROR, "Parse error: the message is not JSON or nests deeper than " +
                                      std::to_string(brevane::text::MAX_JSON_DEPTH) + " levels"};
  }
  if (value->is_array()) return Rejection{INVALID_REQUEST, "Invalid Request: batches are not supported"};
  if (!value->is_object()) return Rejection{INVALID_REQUEST, "Invalid Request: a message is a JSON object"};
  return std::move(*value);
}

Rejection too_large(std::uint64_t size, std::size_t limit) {
  const std::string what = size > 0 ? "the message of " + std::to_string(size) + " bytes" : "the message";
  return {INVALID_REQUEST, "Invalid Request: " + what + " is over the limit of " + std::to_string(limit) + " bytes"};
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

std::optional<MessageReader::Line> MessageReader::read_line() {
  bool too_long = false;
  std::size_t scanned = 0;  // bytes after position_ known to hold no line feed
  for (;;) {
    const auto newline = buffer_.find('\n', position_ + scanned);
    const std::size_t end = newline == std::string::npos ? buffer_.size() : newline + 1;
    if (end - position_ > max_message_bytes_) too_long = true;
    if (newline != std::string::npos) {
      Line line{too_long ? std::string() : buffer_.substr(position_, end - position_), too_long};
      position_ = end;
      return line;
    }
    if (too_long) position_ = buffer_.size();  // dropped as it arrives
    scanned = buffer_.size() - position_;
    if (!fill()) {
      if (too_long) return Line{{}, true};
      if (scanned == 0) return std::nullopt;
      Line line{buffer_.substr(position_), false};
      position_ = buffer_.size();
      return line;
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

void MessageReader::drop_bytes(std::uint64_t count) {
  for (;;) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size() - position_));
    position_ += take;
    count -= take;
    if (count == 0 || !fill()) return;
  }
}

bool MessageReader::peek(char& c) {
  if (position_ >= buffer_.size() && !fill()) return false;
  c = buffer_[position_];
  return true;
}

void MessageReader::skip_json_value() {
  char c = 0;
  if (!peek(c) || (c != '{' && c != '[' && c != '"')) return;
  std::uint64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  while (peek(c)) {
    ++position_;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return;
    }
  }
}

std::optional<Incoming> MessageReader::read() {
  std::optional<Incoming> incoming = read_message();
  if (!incoming) return std::nullopt;
  if (!framing_ && std::holds_alternative<Json>(incoming->content)) framing_ = incoming->framing;
  if (framing_) incoming->framing = *framing_;
  return incoming;
}

std::optional<Incoming> MessageReader::read_message() {
  drop_bytes(std::exchange(body_to_drop_, 0));
  if (std::exchange(skip_body_, false)) skip_json_value();
  std::optional<Line> line;
  do {
    line = read_line();
    if (!line) return std::nullopt;
  } while (!line->too_long && brevane::text::ascii_strip(line->text).empty());
  if (line->too_long) return Incoming{Framing::newline, too_large(0, max_message_bytes_)};
  if (opens_frame(line->text)) return read_frame(*line);
  return Incoming{Framing::newline, parse_message(line->text)};
}

std::optional<Incoming> MessageReader::read_frame(const Line& first) {
  std::map<std::string, std::string> headers;
  bool readable = true;
  std::size_t header_bytes = 0;
  for (std::optional<Line> line = first;; line = read_line()) {
    if (!line) return std::nullopt;  // the input ended inside the header block
    if (!line->too_long && brevane::text::ascii_strip(line->text).empty()) break;
    if (!line->too_long && !opens_frame(line->text)) {
      // The header block ended without its blank line: this line is where
      // the body begins. The frame is refused, and reading goes on after
      // the length it gave, or with this line when it gave none.
      position_ -= line->text.size();
      const auto found = headers.find("content-length");
      const auto length = found == headers.end() ? std::nullopt : brevane::text::parse_int(found->second);
      if (length && *length > 0) body_to_drop_ = static_cast<std::uint64_t>(*length);
      return Incoming{Framing::content_length,
                      Rejection{PARSE_ERROR, "Parse error: a frame's header lines need an empty line after them"}};
    }
    header_bytes += line->text.size();
    if (line->too_long || header_bytes > max_message_bytes_ || !is_ascii(line->text)) {
      readable = false;
      continue;
    }
    const std::string text = brevane::text::ascii_rstrip(line->text, "\r\n");
    const auto colon = text.find(':');
    const std::string name = brevane::text::ascii_lower(colon == std::string::npos ? text : text.substr(0, colon));
    headers[name] = colon == std::string::npos ? "" : brevane::text::ascii_strip(text.substr(colon + 1));
  }
  const auto found = headers.find("content-length");
  const auto length = found == headers.end() ? std::nullopt : brevane::text::parse_int(found->second);
  if (!length || *length <= 0) {
    skip_body_ = true;
    return Incoming{Framing::content_length, Rejection{PARSE_ERROR, "Parse error: a frame needs a positive Content-Length"}};
  }
  const auto size = static_cast<std::uint64_t>(*length);
  if (!readable) {
    body_to_drop_ = size;
    return Incoming{Framing::content_length, Rejection{PARSE_ERROR, "Parse error: a header line is not ASCII or too long"}};
  }
  if (size > max_message_bytes_) {
    body_to_drop_ = size;
    return Incoming{Framing::content_length, too_large(size, max_message_bytes_)};
  }
  return Incoming{Framing::content_length, parse_message(read_bytes(static_cast<std::size_t>(size)))};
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
