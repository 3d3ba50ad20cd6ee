/*
 * Pins the error bodies that the service and the runner send, down to key order and spacing. One
 * table ties each constructor function to its status, code and default message, and checks that
 * looking up the code gives the same status again. The envelope tests compare whole serialized
 * strings, so adding, renaming or reordering a key breaks them.
 */
#include "serve/foundation/errors.h"

#include "brevane/text/json_text.h"

#include <gtest/gtest.h>

#include <functional>

using namespace serve::errors;
using brevane::text::dumps;

TEST(ApiError, ConstructorFunctionsFixStatusCodeAndDefaults) {
  struct Case {
    // Held as a function so that each error is built inside the loop, next to the checks on it.
    std::function<ApiError()> make;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {[] { return invalid_request("bad field"); }, 422, "invalid_request", "bad field"},
      {[] { return unauthorized(); }, 401, "unauthorized", "invalid or missing API credentials"},
      {[] { return not_found("no such type"); }, 404, "not_found", "no such type"},
      {[] { return compiler_unavailable("no csc"); }, 503, "compiler_unavailable", "no csc"},
      {[] { return retrieval_unavailable("no index"); }, 503, "retrieval_unavailable", "no index"},
      {[] { return graph_not_loaded("missing"); }, 503, "graph_not_loaded", "missing"},
      {[] { return runner_busy(); }, 409, "runner_busy", "runner is busy"},
      {[] { return zuraza_unavailable("not running"); }, 503, "zuraza_unavailable", "not running"},
      {[] { return payload_too_large(); }, 413, "payload_too_large", "request body too large"},
      {[] { return internal_error(); }, 500, "internal_error", "internal error"},
  };
  for (const auto& c : cases) {
    const ApiError e = c.make();
    EXPECT_EQ(e.status_code(), c.status) << c.code;
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_FALSE(e.data().has_value()) << c.code;
    // The code alone must lead back to the status the constructor chose, so the two mappings have
    // to change together.
    EXPECT_EQ(status_for(c.code), c.status);
  }
  // An unknown code gives no status instead of a default such as 500.
  EXPECT_EQ(status_for("teapot"), std::nullopt);
}

TEST(ApiError, EnvelopeHasFixedKeysInOrder) {
  // Without an id or details the keys stay in place with null values, so a client meets the same
  // shape for each error.
  EXPECT_EQ(dumps(unauthorized().envelope()),
            R"({"ok": false, "version": "v1", "request_id": null, "data": null, )"
            R"("error": {"code": "unauthorized", "message": "invalid or missing API credentials"}, "summary": {}})");

  // The outer braces list the array's elements and the inner ones form one object of two pairs,
  // giving an array with a single object.
  const auto details = ordered_json::array({{{"loc", "code"}, {"msg", "field required"}}});
  EXPECT_EQ(dumps(invalid_request("invalid request body", details).envelope("req_abc")),
            R"({"ok": false, "version": "v1", "request_id": "req_abc", )"
            R"("data": [{"loc": "code", "msg": "field required"}], )"
            R"("error": {"code": "invalid_request", "message": "invalid request body"}, "summary": {}})");
}

TEST(ApiError, CaughtAsRuntimeErrorShowsMessage) {
  try {
    throw payload_too_large("request body exceeds 3000000 bytes");
  } catch (const std::runtime_error& e) {
    // The text given by the caller replaces the default "request body too large", and it stays
    // readable through the base class.
    EXPECT_STREQ(e.what(), "request body exceeds 3000000 bytes");
  }
}

TEST(RunnerErrorBody, ShortFormWithoutVersionOrData) {
  // This shape differs from the envelope above: it has neither "version" nor "data", and the code
  // and message are passed as plain text.
  EXPECT_EQ(dumps(runner_error_body("req_1", "runner_busy", "runner is busy")),
            R"({"ok": false, "request_id": "req_1", "error": {"code": "runner_busy", "message": "runner is busy"}, )"
            R"("summary": {}})");
  EXPECT_EQ(runner_error_body(std::nullopt, "internal_error", "x")["request_id"], nullptr);
}
