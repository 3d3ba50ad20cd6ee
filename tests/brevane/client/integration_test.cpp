// The client against the real context service, started by the client's own
// autostart in an application folder of the test's own over the bundled
// knowledge base.
#include "brevane/client/client.h"
#include "brevane/client/fake_service.h"
#include "brevane/discovery/discovery.h"
#include "brevane/net/server/server.h"
#include "brevane/orchestration/service_folder.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace brevane::client {
namespace {

namespace fs = std::filesystem;
using testing::refused_url;
using testing_support::ServiceFolder;
using testing_support::TempDir;

// Client settings for `folder`: no hosted or runner service to reach, the
// response cache inside the folder.
std::shared_ptr<config::Config> client_settings(const ServiceFolder& folder) {
  auto config = std::make_shared<config::Config>(folder.config());
  // A refused connection is what sets off the autostart, so both URLs have to lead nowhere at
  // first.
  config->hosted_url = config->runner_url = refused_url();
  config->cache_dir = (folder.path() / "cache").string();
  return config;
}

// Valid Python whose one fault is an unknown member. The same text goes through verify, upload,
// classification and the file check, so their answers can be compared.
const char* FAULTY_SCRIPT =
    "def run(app):\n"
    "    doc = app.ActiveDocument\n"
    "    return doc.NoSuchMember\n";

TEST(ClientIntegration, AutostartIsSilentAndEveryContextCallAnswersWithItsRecord) {
  // Declared before the client, so the folder outlives it. The config is shared with the client,
  // which is why later changes to it take effect without building a new one.
  ServiceFolder app;
  const auto config = client_settings(app);
  Client client({.config = config});

  ::testing::internal::CaptureStdout();
  // The first request of the test, and so the one that runs into the refused URL and starts the
  // service. The capture around it must take in this call.
  const HealthResult health = client.health(false);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "") << "autostart must keep standard output clean";
  EXPECT_EQ(health.ok, true) << health.feedback.value_or("");
  EXPECT_TRUE(health.feedback->starts_with("hosted ok=True compiler=")) << *health.feedback;
  const auto published = discovery::read_services(app.path());
  ASSERT_TRUE(published.contains("context"));
  // After the start the client writes the discovered URL back into the shared config, so it must
  // equal what the service published in the application folder.
  EXPECT_EQ(config->hosted_url, published["context"]["url"].get<std::string>());
  // Only the hosted side was needed so far, since health(false) leaves the runner out. A "runner"
  // entry here would mean an attempt nobody asked for.
  EXPECT_EQ(client.transport().autostart_attempted(), std::set<std::string>{"hosted"});

  EXPECT_EQ(client.manifest().status, "manifest");
  EXPECT_EQ(client.version_info().api_version, "v1");
  EXPECT_EQ(client.symbol("IApplication.ActiveDocument").valid, true);
  // Strict turns an unknown symbol into an exception. The lookup of INoSuchType below is not
  // strict and reports the same kind of miss as valid=false.
  EXPECT_THROW(client.symbol("IApplication.NoSuchThing", true), SymbolNotFound);
  EXPECT_EQ(client.members_of("IApplication").valid, true);
  EXPECT_EQ(client.members_of("INoSuchType").valid, false);
  EXPECT_EQ(client.owners_of_member("ActiveDocument").status, "owners");
  EXPECT_EQ(client.coclass("Application").valid, true);
  EXPECT_EQ(client.enum_values("ButtonTypeEnum", "Check").status, "enum");
  EXPECT_EQ(client.app_const("ZurazaDocumentCloseMode").status, "app_const");
  EXPECT_EQ(client.path("IZurazaDocument").status, "found");
  EXPECT_EQ(client.search("active document").status, "search");
  EXPECT_EQ(client.gost("2.101-2016").status, "gost");
  EXPECT_EQ(client.gost_current("2.101-2016").status, "gost_current");
  EXPECT_EQ(client.gost_search("изделий").status, "gost_search");
  EXPECT_EQ(client.gost_refs("2.101-2016").status, "gost_refs");
  EXPECT_EQ(client.gost_text_search("изделий").status, "gost_text_search");
  EXPECT_EQ(client.gost_report().status, "gost_report");
  // Unlike the symbol lookups, an unknown standard raises without a strict argument.
  EXPECT_THROW(client.gost("99.999-1900"), BrevaneError);
  EXPECT_THROW(client.gost_search("x", 0), BrevaneError) << "k 0 is refused by the service";
  EXPECT_EQ(client.admin_state().status, "admin_state");
  EXPECT_EQ(client.reload_graph().ok, true);

  const ContextResult context = client.context("get the active document");
  EXPECT_NE(context.context.find("IApplication"), std::string::npos);
  const VerifyResult verified = client.verify(FAULTY_SCRIPT);
  TempDir scripts;
  // Also leaves faulty.py in the folder, where check_file picks it up further down. Text and
  // upload must lead to the same verdict and diagnostics.
  const VerifyResult uploaded = client.verify_file(scripts.write("faulty.py", FAULTY_SCRIPT));
  EXPECT_EQ(verified.ok, false) << verified.feedback.value_or("");
  EXPECT_EQ(uploaded.ok, verified.ok);
  EXPECT_EQ(uploaded.diagnostics, verified.diagnostics);
  // Written by hand, as no live run takes place in this test. The ok expected from classify tells
  // that the classification worked, not that the run did.
  const Json failed_run = {{"ok", false}, {"status", "exec_error"}, {"exception_type", "AttributeError"},
                           {"message", "NoSuchMember"}, {"state_after", {{"open_documents", 0}}}};
  EXPECT_EQ(client.classify(failed_run, {.code = FAULTY_SCRIPT}).ok, true);

  // With live off the script is not executed, so the verdict "fail" rests on the static check
  // alone and run_result stays empty.
  const CheckResult check = client.check_file("get the active document", scripts.path() / "faulty.py", {.live = false});
  EXPECT_EQ(check.status, "fail");
  EXPECT_FALSE(check.run_result);

  // Switched on only now, so the calls above reached the service. Doctor's requests then have to
  // leave files behind; is_empty would throw if the cache folder had not been created.
  config->cache_enabled = true;
  // The autostart brought up the combined service: the runner answers too.
  const HealthResult doctor = client.doctor();
  EXPECT_NE(doctor.feedback->find("; runner ok=True "), std::string::npos) << *doctor.feedback;
  EXPECT_NE(doctor.feedback->find("; build drift: "), std::string::npos) << *doctor.feedback;
  EXPECT_FALSE(fs::is_empty(app.path() / "cache"));

  // Has to stay last, because every call above needs the running service.
  EXPECT_EQ(client.shutdown_service().status, "shutdown");
}

TEST(ClientIntegration, DiscoveryEntriesOutsideLoopbackAreNotFollowed) {
  TempDir app;
  // The pid is the test's own, so a running process stands behind the entry and the host outside
  // loopback is what speaks against following it. Names under .invalid are reserved and never
  // resolve.
  discovery::write_many(app.path(), {{"context", {{"url", "http://example.invalid:9"}, {"pid", getpid()}}}});
  auto config = std::make_shared<config::Config>();
  config->app_dir = app.path().string();
  config->hosted_url = refused_url();
  ClientEnv env = default_client_env();
  // Without a starter no service comes up, while the rest of the default environment, including
  // the real URL resolution, stays in place.
  env.start_services = nullptr;
  Client client({.config = config, .env = env});
  try {
    client.gost_report();
  } catch (const std::exception&) {
    // whatever answers at the fallback address, the point is where it went
  }
  // The attempt is recorded even though there was nothing to start. It shows that the refused URL
  // led into the recovery path, where the published entry could have been picked up.
  EXPECT_EQ(client.transport().autostart_attempted(), std::set<std::string>{"hosted"});
  // Resolution writes the URL it settles on into the config, so this is where a followed entry
  // would show.
  EXPECT_EQ(config->hosted_url.find("example.invalid"), std::string::npos) << config->hosted_url;
}

}  // namespace
}  // namespace brevane::client
