// POST /v1/verify-code: body forms, refusals in their order, and the answer.
#include "serve/http/verify_code_routes.h"

#include "service_fixture.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using testing::ServiceFixture;

const char* const VALID_SCRIPT = "def run(app):\n    doc = app.ActiveDocument\n    return doc.Name\n";

// Builds a form-data body from (name, data, is_file) tuples. The filename attribute is the one
// difference between an upload and a plain text field, which the tests below rely on. Data goes in
// unescaped, so it must not contain the delimiter, and the caller must pass a content type with
// boundary=XyZ to match.
std::string multipart(const std::vector<std::tuple<std::string, std::string, bool>>& parts) {
  std::string body;
  for (const auto& [name, data, is_file] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (is_file) body += "; filename=\"script.py\"";
    body += "\r\n\r\n" + data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// The key order is part of what is tested: the keys are collected by iterating over the parsed
// answer and compared as a vector, so an added, missing or moved key fails the test.
TEST(VerifyCodeRoutesTest, AValidScriptPassesWithTheAnswerInRecordOrder) {
  ServiceFixture fx;
  auto client = fx.client();
  auto r = client.post_json("/v1/verify-code", {{"code", VALID_SCRIPT}});
  ASSERT_EQ(r.status, 200);
  const auto body = r.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "ok", "version", "passed", "verified", "compiler",
                                            "transpiled", "diagnostics", "hard_diagnostics", "warnings",
                                            "feedback", "summary", "csharp"}));
  EXPECT_EQ(body["passed"], true);
  EXPECT_EQ(body["ok"], body["passed"]);
  EXPECT_EQ(body["transpiled"], true);
  EXPECT_EQ(body["csharp"], nullptr);  // not asked for
  EXPECT_EQ(body["summary"]["error_count"], 0);
  // The count is compared with the list itself rather than with a number, because a passing script
  // may still carry diagnostics that are not errors.
  EXPECT_EQ(body["summary"]["diagnostic_count"], body["diagnostics"].size());

  // The fixture has served one request here, so the last event belongs to it and must name the
  // same backend as the answer.
  const auto event = fx.events().back();
  EXPECT_EQ(event["backend"], body["compiler"]["backend"]);
  // rfind with position 0 can match only at the start, so a result of 0 means that the hash begins
  // with the prefix.
  EXPECT_EQ(event["code_sha256"].get<std::string>().rfind("sha256:", 0), 0u);
}

TEST(VerifyCodeRoutesTest, AnInventedMemberFailsWithACompilerError) {
  ServiceFixture fx;
  auto client = fx.client();
  auto body = client.post_json("/v1/verify-code", {{"code", "def run(app):\n    return app.TotallyFakeMember()\n"}}).json();
  // The expected CS1061 comes from the C# compiler, so without one there is nothing to compare.
  if (!body["compiler"]["available"].get<bool>()) GTEST_SKIP() << "no C# compiler";
  EXPECT_EQ(body["passed"], false);
  EXPECT_EQ(body["ok"], false);
  ASSERT_FALSE(body["hard_diagnostics"].empty());
  EXPECT_EQ(body["summary"]["error_count"], body["hard_diagnostics"].size());
  EXPECT_EQ(body["diagnostics"][0]["code"], "CS1061");
}

// One script triggers both findings: the call to print is a hard diagnostic that fails the check,
// while the standard named in the code comment is reported among the warnings. Neither needs the
// compiler, hence no skip here.
TEST(VerifyCodeRoutesTest, AForbiddenBuiltinAndAnObsoleteStandardAreReported) {
  ServiceFixture fx;
  auto client = fx.client();
  auto body =
      client.post_json("/v1/verify-code", {{"code", "def run(app):\n    print(app)  # ГОСТ 2.104-68\n"}}).json();
  EXPECT_EQ(body["passed"], false);
  EXPECT_EQ(body["hard_diagnostics"][0]["code"], "SANDBOX_BUILTIN");
  bool gost = false;
  // The flag is accumulated over the list, so the warning may stand at any position, and value()
  // tolerates entries without a source.
  for (const auto& w : body["warnings"]) gost = gost || w.value("source", "") == "gost_kb";
  EXPECT_TRUE(gost);
  const std::string feedback = body["feedback"].get<std::string>();
  EXPECT_NE(feedback.find("print"), std::string::npos);
  EXPECT_NE(feedback.find("ГОСТ 2.104-68 утратил силу"), std::string::npos);
  EXPECT_EQ(feedback.find("INTEROP_NOT_FOUND"), std::string::npos);
}

TEST(VerifyCodeRoutesTest, MultipartUploadsWithTheirOwnFields) {
  ServiceFixture fx;
  auto client = fx.client();
  const std::string type = "multipart/form-data; boundary=XyZ";
  // The flag arrives as text and is accepted in upper case; csharp then holds a string instead of
  // the null seen without the flag.
  auto with_csharp =
      client.post("/v1/verify-code", multipart({{"file", VALID_SCRIPT, true}, {"include_csharp", "TRUE", false}}), type);
  ASSERT_EQ(with_csharp.status, 200);
  EXPECT_TRUE(with_csharp.json()["csharp"].is_string());

  // The same content without a filename is a text field, so the upload counts as absent.
  auto text_field = client.post("/v1/verify-code", multipart({{"file", VALID_SCRIPT, false}}), type);
  EXPECT_EQ(text_field.status, 422);
  EXPECT_EQ(text_field.json()["error"]["message"], "multipart request must include a 'file' field");

  // "def run(app):" fills bytes 0 to 12, which puts the stray 0xff at position 13.
  auto binary = client.post("/v1/verify-code", multipart({{"file", "def run(app):\xff\n", true}}), type);
  EXPECT_EQ(binary.json()["error"]["message"],
            "file must be valid UTF-8: 'utf-8' codec can't decode byte 0xff in position 13: invalid start byte");

  // The body stops inside the part headers, so it fails as malformed multipart (400) and not as a
  // form that lacks a field (422).
  EXPECT_EQ(client.post("/v1/verify-code", "--XyZ\r\nbroken", type).status, 400);
}

TEST(VerifyCodeRoutesTest, RefusalsComeInTheirOrder) {
  ServiceFixture fx([](ServiceOptions& o) {
    o.api_key = "k";
    o.max_code_bytes = 20;
  });
  auto client = fx.client();
  const brevane::net::Headers key{{"X-API-Key", "k"}};
  // Sends the key with each body, so the refusals read through this helper come from the steps
  // after the key check.
  auto message = [&](const std::string& body) {
    return client.post("/v1/verify-code", body, "application/json", key).json()["error"]["message"];
  };
  // The body is invalid too, yet the answer is 401: the key is checked before the body is parsed.
  EXPECT_EQ(client.post("/v1/verify-code", "not json", "application/json").status, 401);
  EXPECT_EQ(message("[1]"), "JSON body must be an object");
  EXPECT_EQ(message("").get<std::string>().rfind("invalid JSON body: ", 0), 0u);
  EXPECT_EQ(message("{}"), "verify-code request validation failed");
  // The language name is matched with its case, so "Python" is refused although "python" is
  // supported.
  EXPECT_EQ(message(R"({"code": "x", "language": "Python"})"), "unsupported language 'Python'. Supported: ['python']");
  EXPECT_EQ(message(R"({"code": "x", "backend": "interop"})"),
            "unsupported backend 'interop'. Per-request backend selection is not implemented yet; only ['auto'] is "
            "accepted. Set ZURAZA_VERIFY_BACKEND server-side to choose interop|stubs|graph.");
  // The language error wins over the size error.
  EXPECT_EQ(message(R"({"code": "xxxxxxxxxxxxxxxxxxxxxxxxx", "language": "go"})").get<std::string>().rfind("unsupported language", 0), 0u);
  // Ten Cyrillic letters are 20 bytes: at the limit; one more byte is over it.
  auto at_limit = client.post_json("/v1/verify-code", {{"code", "ДДДДДДДДДД"}}, key);
  // A 200 says only that the request was accepted and checked; the letters are no run(app) script,
  // and the verdict is not looked at.
  EXPECT_EQ(at_limit.status, 200);
  auto over = client.post_json("/v1/verify-code", {{"code", "ДДДДДДДДДДx"}}, key);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json()["error"]["message"], "code exceeds 20 bytes");
  const auto event = fx.events().back();
  EXPECT_EQ(event["error_code"], "payload_too_large");
  // Code refused for its size is logged without a hash.
  EXPECT_EQ(event["code_sha256"], nullptr);
  // Six requests through message() plus at_limit and over make 8; refused requests count, the
  // keyless one does not.
  EXPECT_EQ(fx.service->usage().snapshot()["verify_code"], 8);  // every request after the key check
}

TEST(VerifyCodeRoutesTest, Utf8Decoding) {
  EXPECT_FALSE(utf8_decode_error("plain ДД ✓ 😀"));
  // 0xc3 opens a two-byte sequence, but the input ends after it.
  EXPECT_EQ(*utf8_decode_error("ab\xc3"), "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data");
  // The reported position is that of the lead byte, not of the 0x28 that breaks the sequence.
  EXPECT_EQ(*utf8_decode_error("\xe2\x28\xa1"), "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte");
  // These bytes would encode the surrogate U+D800; after 0xed the second byte may not exceed 0x9f.
  EXPECT_EQ(*utf8_decode_error("\xed\xa0\x80"), "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte");
  // 0xc0 could only begin an overlong form, so it is rejected as a start byte.
  EXPECT_EQ(*utf8_decode_error("\xc0\x80"), "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte");
}

}  // namespace
}  // namespace serve::api
