// Parsing of multipart/form-data bodies (RFC 7578) into their parts.
//
//   MultipartForm form = parse_multipart_form(*req.header("content-type"), req.body());
//   if (const FormPart* file = form.get("file"); file && file->is_file()) use(file->data);
//
// A part is an uploaded file when its Content-Disposition carries a filename
// parameter (even an empty one); otherwise it is a text field. One parser for
// the server and the in-process client, so both read a form alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::net {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present for uploaded files
  std::string content_type;             // the part's Content-Type, "" when absent
  std::string data;                     // the part's bytes, undecoded

  bool is_file() const { return filename.has_value(); }
};

struct MultipartForm {
  std::vector<FormPart> parts;  // in body order

  // The last part of that name, as the services' framework reads a form.
  const FormPart* get(std::string_view name) const;
};

// Throws HttpError 400 with the reason ("Missing boundary in multipart.",
// ...) when the content type has no boundary or the body is not a
// well-formed form.
MultipartForm parse_multipart_form(std::string_view content_type, std::string_view body);

}  // namespace brevane::net
