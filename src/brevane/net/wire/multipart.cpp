/*
 * Turns a multipart/form-data body into a list of parts held in memory. parse_multipart_form takes
 * the boundary from the content type, then walks the body from delimiter to delimiter and hands
 * the bytes between two of them to parse_part, which separates headers from data and reads the
 * field name and filename out of Content-Disposition. header_params serves both levels, since the
 * boundary and the field names use the same parameter syntax. A malformed form leaves through
 * bad_form as an HttpError, so no half-read form is returned.
 */
#include "brevane/net/wire/multipart.h"

#include "brevane/text/ascii.h"
#include "brevane/net/wire/headers.h"
#include "brevane/net/wire/http_error.h"

namespace brevane::net {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void bad_form(std::string reason) { throw HttpError(400, std::move(reason)); }

// Splits "form-data; name=\"a\"; filename=b" into its parameters; values may
// be quoted, with backslash escapes inside quotes.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  // Text before the first semicolon, such as form-data, is skipped; a value without a semicolon
  // yields no parameters.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    std::size_t semi = value.find(';', i);
    // A segment without its own '=' is skipped: in "x; b; c=1" the '=' found from b lies past the
    // next semicolon, so i moves to that semicolon. With none left, i becomes npos and the loop
    // ends.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    const std::string name = brevane::text::ascii_lower(trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string parsed;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // The backslash is dropped and the next character taken as it stands, so an escaped quote
        // does not end the value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        parsed.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
      // Searching from behind the closing quote keeps semicolons inside the quotes from splitting
      // the value.
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      parsed = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    params.emplace_back(std::move(name), std::move(parsed));
  }
  return params;
}

std::optional<std::string> param_value(const std::vector<std::pair<std::string, std::string>>& params,
                                       std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

FormPart parse_part(std::string_view raw) {
  std::size_t header_end = raw.find("\r\n\r\n");
  if (header_end == std::string_view::npos) bad_form("Part is missing its header section.");
  Headers headers;
  std::string_view block = raw.substr(0, header_end);
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    // On the last line eol is npos, and substr then takes all that remains.
    std::string_view line = block.substr(0, eol);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) bad_form("Malformed part header line.");
    headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    if (eol == std::string_view::npos) break;
    block.remove_prefix(eol + 2);
  }
  auto disposition = headers.get("content-disposition");
  if (!disposition) bad_form("Part is missing a Content-Disposition header.");
  auto params = header_params(*disposition);
  auto name = param_value(params, "name");
  if (!name) bad_form("Part has no field name.");
  FormPart part;
  part.name = *name;
  part.filename = param_value(params, "filename");
  part.content_type = headers.get("content-type").value_or("");
  part.data = std::string(raw.substr(header_end + 4));
  return part;
}

}  // namespace

const FormPart* MultipartForm::get(std::string_view name) const {
  const FormPart* found = nullptr;
  for (const FormPart& p : parts) {
    // The loop runs on after a match so that a later part replaces an earlier one. The pointer
    // refers into parts and holds only while that vector is unchanged.
    if (p.name == name) found = &p;
  }
  return found;
}

MultipartForm parse_multipart_form(std::string_view content_type, std::string_view body) {
  auto boundary = param_value(header_params(content_type), "boundary");
  if (!boundary || boundary->empty()) bad_form("Missing boundary in multipart.");
  const std::string delimiter = "--" + *boundary;

  std::size_t pos = body.find(delimiter);
  // A preamble before the first delimiter must end with its own line break.
  const bool after_preamble = pos != std::string_view::npos && pos >= 2 && body.substr(pos - 2, 2) == "\r\n";
  if (pos == std::string_view::npos || (pos != 0 && !after_preamble)) {
    bad_form("Did not find the multipart boundary.");
  }
  MultipartForm form;
  pos += delimiter.size();
  while (true) {
    // On each pass pos stands just behind a delimiter. Anything after the closing "--" is ignored.
    if (body.substr(pos, 2) == "--") return form;  // close delimiter
    std::size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos || trim(body.substr(pos, line_end - pos)) != "") {
      bad_form("Malformed multipart boundary line.");
    }
    std::size_t start = line_end + 2;
    // The line break before a delimiter belongs to the delimiter, not to the part's data. With
    // boundary X the delimiter has 3 characters, so pos moves 2 + 3 = 5 past next.
    std::size_t next = body.find("\r\n" + delimiter, start);
    if (next == std::string_view::npos) bad_form("Multipart body ended before its closing boundary.");
    form.parts.push_back(parse_part(body.substr(start, next - start)));
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace brevane::net
