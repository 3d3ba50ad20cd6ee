/*
 * Decides from a buffered prefix of a connection's bytes whether the first request head is still
 * incomplete, complete or refused. check_head looks for the blank line first, then walks the head
 * line by line: the request line goes through check_request_line, and header lines are checked for
 * shape, Content-Length and Transfer-Encoding. Nothing is kept between calls, so the caller passes
 * the whole prefix again as it grows. A refusal carries whatever method and target were read
 * before it.
 */
#include "brevane/net/server/head_check.h"

#include "brevane/text/ascii.h"

#include <cctype>
#include <optional>

namespace brevane::net {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

HeadVerdict refused(int status, std::string message, HeadVerdict partial = {}) {
  partial.kind = HeadVerdict::Kind::refused;
  partial.status = status;
  partial.message = std::move(message);
  return partial;
}

// Next line of `text` from `pos` without its line end; advances `pos` past it.
std::string_view next_line(std::string_view text, std::size_t& pos) {
  // Needs a line feed at or after `pos`; head_end has found one for each line check_head reads
  // here. Without it npos + 1 would wrap `pos` to 0.
  const std::size_t lf = text.find('\n', pos);
  std::string_view line = text.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return line;
}

// Where the head ends (just past its blank line), or npos.
std::size_t head_end(std::string_view bytes) {
  // Each line feed is tested for a directly following LF or CR LF. In "A\r\n\r\n" the one at index
  // 2 is followed by CR and LF, so the result is 5.
  for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
    std::size_t next = lf + 1;
    if (next < bytes.size() && bytes[next] == '\r') ++next;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
  }
  return std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 127 || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
                                     std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HeadVerdict check_request_line(std::string_view line, const HeadLimits& limits) {
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  // A single space means that the target or the version is missing. Splitting at the first and
  // last space leaves extra ones inside the target, where the test below finds them: "GET /a b
  // HTTP/1.1" yields the target "/a b" and is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return refused(400, "malformed request line");
  HeadVerdict v;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || target.find(' ') != std::string_view::npos) {
    return refused(400, "malformed request line");
  }
  // Stored before the target is judged, so that a 414 still tells the caller the method.
  v.method = std::string(method);
  if (target.size() > limits.max_target_bytes) return refused(414, "request target too long", v);
  v.target = std::string(target);
  // The length test comes first and guards the indexing. HTTP/1.9 passes; HTTP/2.0 is well shaped
  // but gets 505.
  const bool shaped = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.' &&
                      is_digit(version[5]) && is_digit(version[7]);
  if (!shaped) return refused(400, "malformed HTTP version", v);
  if (version[5] != '1') return refused(505, "HTTP version not supported", v);
  return v;
}

bool plain_decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Whether the first chunk-size line of a chunked body, when it has arrived,
// is well formed: hex digits, then optional blanks or ";" extensions.
bool first_chunk_line_ok(std::string_view body) {
  const std::size_t lf = body.find('\n');
  if (lf == std::string_view::npos) return true;
  std::string_view line = body.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  const std::string_view rest = trimmed(line.substr(digits));
  // "1a;x=1" has two digits and the rest ";x=1", so it passes; "5 g" leaves "g" and fails.
  return digits > 0 && (rest.empty() || rest.front() == ';');
}

}  // namespace

HeadVerdict check_head(std::string_view bytes, const HeadLimits& limits) {
  const std::size_t end = head_end(bytes);
  const std::size_t first_lf = bytes.find('\n');
  // A head over the limit takes this branch even when its blank line is there. `bytes` is then
  // longer than the limit too, so the incomplete verdict is left for heads that may still grow.
  if (end == std::string_view::npos || end > limits.max_head_bytes) {
    const bool line_too_long = first_lf == std::string_view::npos
                                   ? bytes.size() > limits.max_target_bytes + 64
                                   : first_lf > limits.max_target_bytes + 64;
    if (line_too_long) return refused(414, "request target too long");
    if (bytes.size() > limits.max_head_bytes) return refused(431, "request header fields too large");
    return {};
  }
  std::size_t pos = 0;
  HeadVerdict v = check_request_line(next_line(bytes, pos), limits);
  if (v.kind == HeadVerdict::Kind::refused) return v;
  std::optional<std::string_view> length;
  bool chunked = false;
  while (pos < end) {
    const std::string_view line = next_line(bytes, pos);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') continue;  // folded continuation, left to the library
    const std::size_t colon = line.find(':');
    // A blank before the colon, as in "Host : x", makes the name no token, so the line is refused.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return refused(400, "malformed header line", v);
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (brevane::text::ascii_iequal(name, "transfer-encoding")) {
      // Only the last coding counts, and a later Transfer-Encoding header overrides an earlier
      // one: "gzip, chunked" is chunked, "chunked, gzip" is not.
      const std::size_t comma = value.rfind(',');
      chunked = brevane::text::ascii_iequal(trimmed(value.substr(comma == std::string_view::npos ? 0 : comma + 1)),
                                            "chunked");
    }
    if (!brevane::text::ascii_iequal(name, "content-length")) continue;
    // Repeats are compared as text: 5 and 5 pass, 5 and 05 are refused.
    if (!plain_decimal(value) || (length && *length != value)) return refused(400, "invalid Content-Length", v);
    length = value;
  }
  if (chunked && !first_chunk_line_ok(bytes.substr(end))) return refused(400, "malformed chunked body", v);
  v.kind = HeadVerdict::Kind::complete;
  return v;
}

}  // namespace brevane::net
