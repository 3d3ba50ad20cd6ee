/*
 * Checks how a multipart/form-data body is split into parts and how malformed ones are refused. A
 * content type naming the boundary XyZ and a body, built by form() or written out by hand where
 * the framing itself is under test, go to parse_multipart_form; the tests then look at the parts
 * or at the HttpError thrown.
 */
#include "brevane/net/wire/multipart.h"

#include "brevane/net/wire/http_error.h"

#include <gtest/gtest.h>

namespace brevane::net {
namespace {

const char* const TYPE = "multipart/form-data; boundary=XyZ";

// Must use the same boundary as TYPE. With no parts it returns just the closing delimiter,
// "--XyZ--\r\n".
std::string form(std::initializer_list<std::string> parts) {
  std::string body;
  for (const std::string& p : parts) body += "--XyZ\r\n" + p + "\r\n";
  return body + "--XyZ--\r\n";
}

TEST(Multipart, ReadsFilesAndFieldsInOrder) {
  std::string body = form({
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.py\"\r\nContent-Type: text/x-python\r\n\r\n"
      "def run(app):\r\n    return 1\r\n",
      "Content-Disposition: form-data; name=\"language\"\r\n\r\npython",
      "content-disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n",
      "Content-Disposition: form-data; name=\"language\"\r\n\r\nPython",
  });
  MultipartForm f = parse_multipart_form(TYPE, body);
  ASSERT_EQ(f.parts.size(), 4u);
  const FormPart* file = f.get("file");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->is_file());
  EXPECT_EQ(file->filename, "a.py");
  EXPECT_EQ(file->content_type, "text/x-python");
  // The content keeps its own final line break; only the one form() puts before the next delimiter
  // is removed.
  EXPECT_EQ(file->data, "def run(app):\r\n    return 1\r\n");
  // An empty filename still makes the part a file: the parameter's presence counts, not its value.
  EXPECT_TRUE(f.get("empty")->is_file());
  EXPECT_FALSE(f.get("language")->is_file());
  EXPECT_EQ(f.get("language")->data, "Python");  // the last of a repeated name
  EXPECT_EQ(f.get("missing"), nullptr);
}

TEST(Multipart, QuotedBoundaryAndBinaryContent) {
  // The explicit length of 8 is needed because the first byte is NUL. "--Xy" begins like a
  // delimiter but must stay content.
  std::string data("\x00\xff--Xy\r\n", 8);
  std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"; filename=\"x\"\r\n\r\n" + data +
                     "\r\n--XyZ--";
  MultipartForm f = parse_multipart_form("multipart/form-data; charset=utf-8; boundary=\"XyZ\"", body);
  ASSERT_EQ(f.parts.size(), 1u);
  EXPECT_EQ(f.parts[0].data, data);
}

TEST(Multipart, MalformedFormsAreBadRequests) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"multipart/form-data", form({}), "Missing boundary in multipart."},
      {TYPE, "no delimiter here", "Did not find the multipart boundary."},
      {TYPE, "X--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--",
       "Did not find the multipart boundary."},
      {TYPE, "\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--",
       "Did not find the multipart boundary."},
      {TYPE, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated",
       "Multipart body ended before its closing boundary."},
      {TYPE, form({"X-Other: 1\r\n\r\nv"}), "Part is missing a Content-Disposition header."},
      {TYPE, form({"Content-Disposition: form-data\r\n\r\nv"}), "Part has no field name."},
  };
  for (const Case& c : cases) {
    try {
      parse_multipart_form(c.content_type, c.body);
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.body;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail_text(), c.reason);
    }
  }
}

}  // namespace
}  // namespace brevane::net
