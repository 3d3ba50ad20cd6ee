/*
 * Checks where a launcher's admin token comes from and which discovery entries then carry it. The
 * first test gives admin_token a configured value or none, together with the entries already
 * published, and looks at the chosen value and its publish flag. The second hands a token to
 * _entries and reads it back from the result. Both work on JSON built in place, without a running
 * service.
 */
#include "launcher/admin_token.h"

#include "launcher/run_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace launcher::run_server {
namespace {

using nlohmann::ordered_json;

TEST(AdminTokenTest, ConfiguredElsePublishedByAnotherLauncherElseMade) {
  const auto own = static_cast<std::int64_t>(::getpid());
  // Pid 1 belongs to a live process other than this one, so its token is shared; the same entry
  // under our own pid is not reused.
  const ordered_json other = {{"context", {{"url", "http://127.0.0.1:1"}, {"pid", 1}, {"admin_token", "theirs"}}}};
  const ordered_json mine = {{"context", {{"url", "http://127.0.0.1:1"}, {"pid", own}, {"admin_token", "old"}}}};
  const ordered_json empty_token = {{"runner", {{"pid", 1}, {"admin_token", ""}}}};

  const AdminToken configured = admin_token(std::string("set"), other);
  EXPECT_EQ(configured.value, "set");
  EXPECT_FALSE(configured.publish);  // a configured token is never written to the file

  const AdminToken shared = admin_token(std::nullopt, other);
  EXPECT_EQ(shared.value, "theirs");
  EXPECT_TRUE(shared.publish);

  for (const ordered_json& live : {ordered_json::object(), mine, empty_token}) {
    // An empty configured token counts as none, just like nullopt.
    const AdminToken made = admin_token(std::string(), live);
    EXPECT_EQ(made.value.size(), 64u) << live.dump();
    EXPECT_NE(made.value, "old");
    EXPECT_TRUE(made.publish);
    EXPECT_NE(made.value, admin_token(std::nullopt, live).value) << "made afresh each time";
  }
}

TEST(AdminTokenTest, EveryEntryCarriesAPublishedAdminToken) {
  const auto combined = _entries("combined", "http://h:1", std::nullopt, "adm");
  for (const char* name : {"combined", "context", "runner"}) EXPECT_EQ(combined[name]["admin_token"], "adm") << name;
  EXPECT_EQ(_entries("context", "http://h:1", std::nullopt, "adm")["context"]["admin_token"], "adm");
  // The third argument is the runner's token; without a fourth, no admin_token key appears.
  EXPECT_FALSE(_entries("runner", "http://h:1", "t0k")["runner"].contains("admin_token"));
}

}  // namespace
}  // namespace launcher::run_server
