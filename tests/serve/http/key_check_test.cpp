/*
 * Checks the two header checks of the service, which report a refusal by throwing ApiError. They
 * treat a missing configuration in opposite ways: without an API key the service is open, without
 * an admin token the admin routes are closed. Once a secret is configured, both demand the same
 * text, and each names its own header in the message.
 */
#include "serve/http/key_check.h"

#include "serve/foundation/errors.h"

#include <gtest/gtest.h>

namespace serve::api {
namespace {

using serve::errors::ApiError;

TEST(KeyCheckTest, WithoutAConfiguredKeyEveryRequestPasses) {
  EXPECT_NO_THROW(_auth(std::nullopt, std::nullopt));
  EXPECT_NO_THROW(_auth(std::string(), std::string("anything")));
}

TEST(KeyCheckTest, WithoutAnAdminTokenNoRequestPasses) {
  for (const std::optional<std::string>& configured : {std::optional<std::string>(), std::optional<std::string>("")}) {
    for (const std::optional<std::string>& offered :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("x")}) {
      // Nothing offered must not count as a match for nothing configured, so each pairing is
      // refused, and only the matching token below passes.
      EXPECT_THROW(_admin_auth(configured, offered), ApiError) << offered.value_or("<missing>");
    }
  }
  EXPECT_NO_THROW(_admin_auth(std::string("t"), std::string("t")));
}

TEST(KeyCheckTest, AConfiguredKeyMustMatchExactly) {
  const std::optional<std::string> key = "s3cret";
  EXPECT_NO_THROW(_auth(key, std::string("s3cret")));
  // Near misses: a trailing space, another letter case and a missing last letter show that the key
  // is neither trimmed, case-folded nor matched by prefix.
  for (const std::optional<std::string>& offered :
       {std::optional<std::string>(), std::optional<std::string>("s3cret "), std::optional<std::string>("S3CRET"),
        std::optional<std::string>(""), std::optional<std::string>("s3cre")}) {
    try {
      _auth(key, offered);
      // Reached only when _auth did not throw; without it an accepted wrong key would go
      // unnoticed.
      ADD_FAILURE() << "accepted " << offered.value_or("<missing>");
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status_code(), 401);
      EXPECT_EQ(e.code(), "unauthorized");
      EXPECT_EQ(e.message(), "invalid or missing X-API-Key");
    }
  }
}

TEST(KeyCheckTest, TheAdminTokenHasItsOwnMessage) {
  try {
    _admin_auth(std::string("t"), std::nullopt);
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.message(), "invalid or missing X-Admin-Token");
  }
}

TEST(KeyCheckTest, SecretsCompareByContentOnly) {
  EXPECT_TRUE(secrets_equal("abc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abd"));
  // A shared beginning is not enough: the lengths must agree too.
  EXPECT_FALSE(secrets_equal("abc", "abcd"));
  EXPECT_TRUE(secrets_equal("", ""));
}

}  // namespace
}  // namespace serve::api
