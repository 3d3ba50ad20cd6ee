// How MCP messages cross standard input and output: `Content-Length` frames
// (header lines, an empty line, that many bytes of JSON) or one JSON message
// per line. Each message's first line decides: a header line ("Name: value",
// the name a header token, bytes that are not ASCII allowed) opens a frame,
// anything else is a JSON line.
// Replies use the framing of the client's first request, and before it the
// framing of the message they answer, so a broken message never switches a
// client's framing.
//
//   MessageReader reader(STDIN_FILENO);
//   while (auto incoming = reader.read()) ...   // a request or a Rejection
//
// read() answers nullopt only at the end of the input. Whatever cannot be
// taken as a request comes back as one Rejection, answered with id null,
// and reading goes on with the next message:
//   - PARSE_ERROR for a body or line that is not UTF-8 JSON (or nests deeper
//     than MAX_JSON_DEPTH), an empty body (`Content-Length: 0`), and a
//     header block that gives no usable length (none, one that is no number
//     of bytes 0 or more, two different ones), lacks its empty line or holds
//     a header line that is not ASCII;
//   - INVALID_REQUEST for a JSON value that is not an object (a batch
//     included) and for a message over the reader's limit, whose bytes are
//     dropped as they arrive, never buffered.
// A refused frame's body is skipped before the next message is read: by its
// length when the block gave one that can be trusted, else the one JSON
// value that follows: on the same line from a client that writes lines,
// over as many lines as it takes, up to the next frame, from a frame
// client. From a client that writes lines, a JSON object alone on its line
// is its next message instead, unless a length the block gave fits it
// exactly. Bytes that are no JSON value are
// skipped up to the next `Content-Length` header or through the end of
// their line, so the next message in the client's framing is always read.
// Blank lines between messages are skipped. Not thread-safe: one reader.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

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
  struct HeaderBlock {
    std::vector<std::string> lengths;  // every Content-Length value, in order
    bool readable = true;              // every line ASCII and within the limit
    bool ended = false;                // by its empty line
  };
  // What a refused frame left in the input: its body of the given length,
  // a body to be found (the length, when given, a hint), or, after two
  // lengths, a frame of the last one when its bytes are one JSON value.
  enum class Leftover { none, known_body, unknown_body, frame_or_body };

  std::optional<Line> read_line();  // nullopt at the end
  std::string read_bytes(std::size_t count);
  void drop_bytes(std::uint64_t count);
  bool byte_at(std::size_t offset, char& c);  // reads ahead; false past the end
  // How far a refused frame's body reaches from here.
  struct BodySpan {
    std::size_t size;
    bool whole_value;  // false: cut short by the next frame, the end or the limit
  };
  // The JSON object, array or text that begins here, within the limit: from
  // a client that writes lines, on this line only (else nullopt); from a
  // frame client, across lines but never past a line that opens the next
  // frame. nullopt when no such value begins here. Consumes nothing.
  std::optional<BodySpan> body_span();
  bool opens_length_header(std::size_t offset);  // a Content-Length line begins there
  bool ends_line(std::size_t offset);  // only blanks up to a line feed or the end
  void skip_to_next_message();
  bool fill();
  std::optional<Incoming> read_message();
  std::optional<HeaderBlock> read_header_block(const Line& first);  // nullopt at the end
  std::optional<Incoming> read_frame(const Line& first);
  std::variant<Json, Rejection> frame_content(const HeaderBlock& block);
  void leave(Leftover leftover, std::optional<std::uint64_t> length);
  std::optional<Incoming> settle_leftover();  // a frame found, else nullopt

  int fd_;
  std::size_t max_message_bytes_;
  std::string buffer_;
  std::size_t position_ = 0;
  bool at_end_ = false;
  Leftover leftover_ = Leftover::none;
  std::optional<std::uint64_t> leftover_length_;
  std::optional<Framing> framing_;  // that of the client's first request
};

// The reply on one line: ", " and ": " separators, non-ASCII as UTF-8.
std::string reply_text(const Json& reply);
// Writes one reply in `framing` and flushes; throws FramingError when the
// output is gone.
void write_message(int fd, const Json& reply, Framing framing);

}  // namespace brevane::mcp
