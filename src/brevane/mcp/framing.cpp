#include "brevane/mcp/framing.h"

#include "brevane/text/ascii.h"
#include "brevane/text/json_text.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace brevane::mcp {
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
// A skip over bytes of unknown length stops where the next frame begins.
constexpr std::string_view LENGTH_HEADER = "content-length:";

bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x7F; });
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header name written with bytes that are not ASCII is still a header
// name: the line is refused as a header line, not taken for JSON.
bool is_name_char(char c) { return is_token_char(c) || static_cast<unsigned char>(c) > 0x7F; }

// "Name: value" (blanks before the colon allowed): the first line of a
// frame. JSON never looks like that.
bool opens_frame(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0 || !is_name_char(line[0])) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return is_name_char(c) || c == ' ' || c == '\t'; });
}

// Inside a header block, a line that begins a JSON object, array or text is
// where the body begins: the block lacked its empty line.
bool starts_json_value(const std::string& line) {
  return !line.empty() && (line[0] == '{' || line[0] == '[' || line[0] == '"');
}

std::optional<std::uint64_t> byte_count(const std::string& value) {
  const auto parsed = brevane::text::parse_int(value);
  if (!parsed || *parsed < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*parsed);
}

// The body length of a header block: none when a value is no byte count or
// two values differ.
std::optional<std::uint64_t> usable_length(const std::vector<std::string>& values) {
  std::optional<std::uint64_t> length;
  for (const auto& value : values) {
    const auto count = byte_count(value);
    if (!count || (length && *length != *count)) return std::nullopt;
    length = count;
  }
  return length;
}

// Where the next frame's length header begins in `text`, without regard to
// case; npos when it does not.
std::size_t find_length_header(std::string_view text) {
  const auto found = std::search(text.begin(), text.end(), LENGTH_HEADER.begin(), LENGTH_HEADER.end(),
                                 [](char a, char b) { return brevane::text::ascii_lower(a) == b; });
  return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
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

bool MessageReader::byte_at(std::size_t offset, char& c) {
  while (buffer_.size() - position_ <= offset) {
    if (!fill()) return false;
  }
  c = buffer_[position_ + offset];
  return true;
}

bool MessageReader::opens_length_header(std::size_t offset) {
  char c = 0;
  for (std::size_t i = 0; i < LENGTH_HEADER.size(); ++i) {
    if (!byte_at(offset + i, c) || brevane::text::ascii_lower(c) != LENGTH_HEADER[i]) return false;
  }
  return true;
}

std::optional<MessageReader::BodySpan> MessageReader::body_span() {
  char c = 0;
  if (!byte_at(0, c) || (c != '{' && c != '[' && c != '"')) return std::nullopt;
  // A client that writes lines ends each message with its line feed; a
  // frame's body may be pretty-printed over many lines.
  const bool one_line = framing_ == Framing::newline;
  std::uint64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t at = 0;
  for (; at < max_message_bytes_ && byte_at(at, c); ++at) {
    if (c == '\n') {
      if (one_line) return std::nullopt;
      // Reading on into the next frame would wait for bytes after a request
      // that is already here.
      if (opens_length_header(at + 1)) return BodySpan{at + 1, false};
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return BodySpan{at + 1, true};
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return BodySpan{at + 1, true};
    }
  }
  if (one_line) return std::nullopt;
  return BodySpan{at, false};  // a frame's body cut short by the end or the limit
}

bool MessageReader::ends_line(std::size_t offset) {
  char c = 0;
  for (std::size_t at = offset; at < max_message_bytes_; ++at) {
    if (!byte_at(at, c) || c == '\n') return true;
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return false;
}

void MessageReader::skip_to_next_message() {
  for (;;) {
    const std::string_view rest(buffer_.data() + position_, buffer_.size() - position_);
    const auto newline = rest.find('\n');
    const auto header = find_length_header(rest);
    if (header != std::string_view::npos && (newline == std::string_view::npos || header < newline)) {
      position_ += header;
      return;
    }
    if (newline != std::string_view::npos) {
      position_ += newline + 1;
      return;
    }
    // Dropped as it arrives, but for a tail that may begin the header's name.
    position_ += rest.size() - std::min(rest.size(), LENGTH_HEADER.size() - 1);
    if (!fill()) {
      position_ = buffer_.size();
      return;
    }
  }
}

void MessageReader::leave(Leftover leftover, std::optional<std::uint64_t> length) {
  leftover_ = leftover;
  leftover_length_ = length;
}

std::optional<Incoming> MessageReader::settle_leftover() {
  const Leftover leftover = std::exchange(leftover_, Leftover::none);
  const auto length = std::exchange(leftover_length_, std::nullopt);
  if (leftover == Leftover::none) return std::nullopt;
  if (leftover == Leftover::known_body) {
    drop_bytes(*length);
    return std::nullopt;
  }
  const auto span = body_span();
  if (span && span->whole_value && length && span->size == *length) {
    // The length fits the value exactly: that value is the body it gave.
    if (leftover == Leftover::frame_or_body) {
      return Incoming{Framing::content_length, parse_message(read_bytes(span->size))};
    }
    position_ += span->size;
  } else if (span && span->whole_value) {
    // One JSON value is the body, unless a client that writes lines put an
    // object alone on its line: that is its next message.
    const bool next_message = framing_ == Framing::newline && buffer_[position_] == '{' && ends_line(span->size);
    if (!next_message) position_ += span->size;
  } else if (span) {
    position_ += span->size;
  } else {
    skip_to_next_message();
  }
  return std::nullopt;
}

std::optional<Incoming> MessageReader::read() {
  std::optional<Incoming> incoming = read_message();
  if (!incoming) return std::nullopt;
  if (!framing_ && std::holds_alternative<Json>(incoming->content)) framing_ = incoming->framing;
  if (framing_) incoming->framing = *framing_;
  return incoming;
}

std::optional<Incoming> MessageReader::read_message() {
  if (auto frame = settle_leftover()) return frame;
  std::optional<Line> line;
  do {
    line = read_line();
    if (!line) return std::nullopt;
  } while (!line->too_long && brevane::text::ascii_strip(line->text).empty());
  if (line->too_long) return Incoming{Framing::newline, too_large(0, max_message_bytes_)};
  if (opens_frame(line->text)) return read_frame(*line);
  return Incoming{Framing::newline, parse_message(line->text)};
}

std::optional<MessageReader::HeaderBlock> MessageReader::read_header_block(const Line& first) {
  HeaderBlock block;
  std::size_t header_bytes = 0;
  for (std::optional<Line> line = first;; line = read_line()) {
    if (!line) return std::nullopt;  // the input ended inside the header block
    if (!line->too_long && brevane::text::ascii_strip(line->text).empty()) {
      block.ended = true;
      return block;
    }
    if (!line->too_long && starts_json_value(line->text)) {
      position_ -= line->text.size();  // the body begins on this line
      return block;
    }
    header_bytes += line->text.size();
    if (line->too_long || header_bytes > max_message_bytes_ || !is_ascii(line->text)) {
      block.readable = false;
      continue;
    }
    const std::string text = brevane::text::ascii_rstrip(line->text, "\r\n");
    const auto colon = text.find(':');
    const std::string name = brevane::text::ascii_lower(colon == std::string::npos ? text : text.substr(0, colon));
    if (name == "content-length") block.lengths.push_back(brevane::text::ascii_strip(text.substr(colon + 1)));
  }
}

std::optional<Incoming> MessageReader::read_frame(const Line& first) {
  const auto block = read_header_block(first);
  if (!block) return std::nullopt;
  return Incoming{Framing::content_length, frame_content(*block)};
}

std::variant<Json, Rejection> MessageReader::frame_content(const HeaderBlock& block) {
  const auto length = usable_length(block.lengths);
  if (!block.ended) {
    leave(Leftover::unknown_body, length);
    return Rejection{PARSE_ERROR, "Parse error: a frame's header lines need an empty line after them"};
  }
  if (!block.readable) {
    leave(length ? Leftover::known_body : Leftover::unknown_body, length);
    return Rejection{PARSE_ERROR, "Parse error: a header line is not ASCII or too long"};
  }
  if (!length && block.lengths.size() > 1) {
    // Either one frame with two lengths, or header lines that lacked their
    // empty line followed by a frame: the last length tells which.
    leave(Leftover::frame_or_body, byte_count(block.lengths.back()));
    return Rejection{PARSE_ERROR, "Parse error: a frame gives more than one Content-Length"};
  }
  if (!length) {
    leave(Leftover::unknown_body, std::nullopt);
    return Rejection{PARSE_ERROR, block.lengths.empty() ? "Parse error: a frame needs a Content-Length"
                                                        : "Parse error: a frame's Content-Length is no number of bytes"};
  }
  if (*length > max_message_bytes_) {
    leave(Leftover::known_body, length);
    return too_large(*length, max_message_bytes_);
  }
  if (*length == 0) return Rejection{PARSE_ERROR, "Parse error: the frame's body is empty"};
  return parse_message(read_bytes(static_cast<std::size_t>(*length)));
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
