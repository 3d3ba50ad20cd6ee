/*
 * Checks the HTTP request that asks a runner for the member names of an interface. A test sets the
 * reply on a FakeRunner, makes the call, then looks at the returned optional and, where the
 * request matters, at what the runner recorded. An empty optional means no usable answer, while an
 * empty list means the runner answered and had no members. A URL without a scheme is a caller
 * error and throws.
 */
#include "serve/grounding/runner_introspect.h"

#include "fake_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::runtime_classify {
namespace {

using grounding_testing::FakeRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(IntrospectMembersViaRunner, PostsTheInterfaceAndReadsMemberNames) {
  FakeRunner runner;
  runner.answer(200, R"({"ok": true, "interface": "IDocuments", "count": 5, "members": [
      {"name": "Count", "kind": "property_get"}, {"name": ""}, "Item", {"kind": "method"}, {"name": null},
      {"name": "Add"}, {"name": 7}]})");
  auto names = introspect_members_via_runner("IDocuments", runner.url() + "///", std::string("s3cret"));
  ASSERT_TRUE(names);
  // Entries that are not objects, or whose name is missing, null or empty, are dropped, and the
  // number 7 becomes text. The order of the reply is kept, and the count field plays no part.
  EXPECT_THAT(*names, ElementsAre("Count", "Add", "7"));

  const auto seen = runner.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/introspect");
  EXPECT_EQ(seen[0].body, R"({"interface": "IDocuments"})");
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.get("User-Agent"), "zuraza-classify");
  EXPECT_EQ(seen[0].headers.get("X-Runner-Token"), "s3cret");
}

TEST(IntrospectMembersViaRunner, SendsNoTokenWhenUnsetAndEscapesNonAscii) {
  FakeRunner runner;
  runner.answer(200, R"({"members": []})");
  // An empty token must behave like an unset one: no header at all, rather than a header with an
  // empty value.
  for (const std::optional<std::string>& token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto names = introspect_members_via_runner("IДеталь", runner.url(), token);
    ASSERT_TRUE(names);
    EXPECT_THAT(*names, IsEmpty());
  }
  const auto seen = runner.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_FALSE(request.headers.contains("X-Runner-Token"));
    EXPECT_EQ(request.body, R"({"interface": "I\u0414\u0435\u0442\u0430\u043b\u044c"})");
  }
}

TEST(IntrospectMembersViaRunner, UnusableAnswersGiveNothing) {
  struct Case {
    int status;
    std::string body;
  };
  // The 404 and the first 200 cases show two separate gates: a usable member list is refused under
  // an error status, and a good status does not rescue a body that fails to parse. After that,
  // members must be present and must be an array.
  const Case cases[] = {
      {401, R"({"ok": false, "error": "unauthorized"})"},
      {404, R"({"members": [{"name": "Count"}]})"},
      {500, "boom"},
      {503, R"({"ok": false})"},
      {200, "<html>not json</html>"},
      {200, "\xEF\xBB\xBF{\"members\": []}"},
      {200, R"(["members"])"},
      {200, R"({"ok": true, "members": {"name": "Count"}})"},
      {200, R"({"ok": true})"},
      {200, ""},
  };
  FakeRunner runner;
  for (const auto& c : cases) {
    runner.answer(c.status, c.body);
    EXPECT_FALSE(introspect_members_via_runner("IPart7", runner.url(), std::string("t")).has_value())
        << c.status << " " << c.body;
  }
}

TEST(IntrospectMembersViaRunner, RedirectsAreNotFollowed) {
  FakeRunner runner;
  runner.redirect_to(runner.url() + "/elsewhere/v1/introspect");
  EXPECT_FALSE(introspect_members_via_runner("IPart7", runner.url(), std::string("s3cret")).has_value());
  const auto seen = runner.requests();
  // A single recorded request shows that the token was not passed on to the redirect target.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/introspect");
}

TEST(IntrospectMembersViaRunner, SlowOrAbsentRunnerGivesNothing) {
  FakeRunner runner;
  runner.answer(200, R"({"members": [{"name": "Count"}]})");
  runner.delay(std::chrono::milliseconds(1000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(introspect_members_via_runner("IPart7", runner.url(), std::nullopt, 0.2).has_value());
  // The reply is held back for 1000 ms, so returning within 900 ms proves that the time limit
  // ended the call and not the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  EXPECT_FALSE(introspect_members_via_runner("IPart7", grounding_testing::refused_url()).has_value());
}

TEST(IntrospectMembersViaRunner, UrlSchemes) {
  EXPECT_EQ(introspect_url("http://127.0.0.1:8765//"), "http://127.0.0.1:8765/v1/introspect");
  EXPECT_EQ(introspect_url("https://runner/base/"), "https://runner/base/v1/introspect");
  for (const char* url : {"127.0.0.1/v1", "runner", "", "/a:b", ":8765"})
    EXPECT_THROW(introspect_members_via_runner("IPart7", url), std::invalid_argument) << url;
  // Schemes other than HTTP are never fetched, not even local files.
  for (const char* url : {"file:///etc", "ftp://127.0.0.1/", "127.0.0.1:8765"})
    EXPECT_FALSE(introspect_members_via_runner("IPart7", url).has_value()) << url;
}

}  // namespace
}  // namespace serve::runtime_classify
