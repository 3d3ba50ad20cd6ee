// Encodes a client Form as a multipart/form-data body (RFC 7578): text
// fields first, in order, then the file parts.
//
//   MultipartBody b = encode_multipart({.fields = {{"risk", "read"}},
//                                       .files = {{"file", "s.py", code, "text/x-python"}}});
//   session.post(url, b.body, {{"Content-Type", b.content_type}});
//
// The boundary is random and checked against the content, so no part can
// end the form early. Pure apart from the random boundary.
#pragma once

#include "brevane/client/transport.h"

#include <string>

namespace brevane::client {

struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};

MultipartBody encode_multipart(const Form& form);

}  // namespace brevane::client
