// How MCP messages cross standard input and output: `Content-Length` frames
// (header lines, an empty line, that many bytes of JSON) or one JSON message
// per line. The first byte of the input decides: "{" means one message per
// line, anything else a header block; replies use the framing the client
// used.
//
//   MessageReader reader(STDIN_FILENO);
//   while (auto message = reader.read()) writer.write(reply_to(*message), reader.framing());
//
// read() answers nullopt at the end of the input (and for a frame without a
// usable length, or a null body); malformed input throws FramingError, which
// ends the server with status 1. Not thread-safe: one reader, one writer.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace brevane::mcp {

using Json = nlohmann::ordered_json;

enum class Framing { content_length, newline };

class FramingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd) {}
  std::optional<Json> read();
  // The framing seen so far (Content-Length until the first byte says otherwise).
  Framing framing() const { return framing_; }

 private:
  std::optional<std::string> read_line();  // with its line feed; nullopt at end
  std::string read_bytes(std::size_t count);
  bool fill();
  std::optional<Json> read_frame();
  std::optional<Json> read_json_line();

  int fd_;
  std::string buffer_;
  std::size_t position_ = 0;
  bool at_end_ = false;
  bool framing_known_ = false;
  Framing framing_ = Framing::content_length;
};

// The reply on one line: ", " and ": " separators, non-ASCII as UTF-8.
std::string reply_text(const Json& reply);
// Writes one reply in `framing` and flushes; throws FramingError when the
// output is gone.
void write_message(int fd, const Json& reply, Framing framing);

}  // namespace brevane::mcp
