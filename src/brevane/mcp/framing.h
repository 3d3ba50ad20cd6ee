// How MCP messages cross standard input and output: `Content-Length` frames
// (header lines, an empty line, that many bytes of JSON) or one JSON message
// per line. Each message's first line decides: a header line ("Name: value",
// the name a header token) opens a frame, anything else is a JSON line.
// Replies use the framing of the client's first request, and before it the
// framing of the message they answer, so a broken message never switches a
// client's framing.
//
//   MessageReader reader(STDIN_FILENO);
//   while (auto incoming = reader.read()) ...   // a request or a Rejection
//
// read() answers nullopt only at the end of the input. Whatever cannot be
// taken as a request comes back as a Rejection, answered with id null, and
// reading goes on with the next message:
//   - PARSE_ERROR for a body or line that is not UTF-8 JSON (or nests deeper
//     than MAX_JSON_DEPTH); for a header block without a usable length
//     (missing, not a positive integer), whose body is taken to be the one
//     JSON object, array or string that follows and is skipped; and for
//     header lines not followed by their empty line, whose body is taken to
//     begin on the first line that is no header and is skipped by the
//     length given;
//   - INVALID_REQUEST for a JSON value that is not an object (a batch
//     included) and for a message over the reader's limit, whose bytes are
//     dropped as they arrive, never buffered.
// Blank lines between messages are skipped. Not thread-safe: one reader.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace brevane::mcp {

using Json = nlohmann::ordered_json;

enum class Framing { content_length, newline };

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;

// The largest message the server reads; the services refuse bigger bodies anyway.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4u << 20;

// A message that is no request: its JSON-RPC error code and message.
struct Rejection {
  int code;
  std::string message;
};

struct Incoming {
  Framing framing;
  std::variant<Json, Rejection> content;  // a JSON object, or why it is none
};

// The output is gone (the host closed the pipe).
class FramingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MessageReader {
 public:
  explicit MessageReader(int fd, std::size_t max_message_bytes = MAX_MESSAGE_BYTES)
      : fd_(fd), max_message_bytes_(max_message_bytes) {}
  std::optional<Incoming> read();

 private:
  struct Line {
    std::string text;  // with its line feed; empty when too long
    bool too_long = false;
  };
  std::optional<Line> read_line();  // nullopt at the end
  std::string read_bytes(std::size_t count);
  void drop_bytes(std::uint64_t count);
  bool peek(char& c);  // false at the end
  void skip_json_value();
  bool fill();
  std::optional<Incoming> read_message();
  std::optional<Incoming> read_frame(const Line& first);

  int fd_;
  std::size_t max_message_bytes_;
  std::string buffer_;
  std::size_t position_ = 0;
  bool at_end_ = false;
  // What the last message left to do before the next one is read.
  std::uint64_t body_to_drop_ = 0;
  bool skip_body_ = false;
  std::optional<Framing> framing_;  // that of the client's first request
};

// The reply on one line: ", " and ": " separators, non-ASCII as UTF-8.
std::string reply_text(const Json& reply);
// Writes one reply in `framing` and flushes; throws FramingError when the
// output is gone.
void write_message(int fd, const Json& reply, Framing framing);

}  // namespace brevane::mcp
