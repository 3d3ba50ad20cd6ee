/*
 * Exercises a Publication against a real discovery file in a temporary folder, with a 20 ms period
 * so that repairs come quickly. The tests damage or overwrite the file behind its back, then
 * compare state() and the file's content with what was first published. One covers entries that
 * are lost or altered, the other a name claimed by another live process, including what stays in
 * the file once the object is destroyed.
 */
#include "launcher/publication.h"

#include "brevane/discovery/discovery.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

namespace launcher::run_server {
namespace {

namespace discovery = brevane::discovery;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::int64_t OWN_PID = ::getpid();

ordered_json own_entries() {
  return {{"context",
           {{"url", "http://127.0.0.1:7/ctx"}, {"pid", OWN_PID}, {"transport", "tcp"}, {"admin_token", "a"}}},
          {"runner", {{"url", "http://127.0.0.1:7/run"}, {"pid", OWN_PID}, {"transport", "tcp"}}}};
}

// Polls every 10 ms for about 5 seconds and evaluates the condition one last time, so a slow
// machine delays the test rather than failing it.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

TEST(PublicationTest, LostOrChangedEntriesAreWrittenAgainBesideTheOthers) {
  testing_support::TempDir app;
  const Publication published(app.path(), own_entries(), 20ms);
  const ordered_json first = discovery::read_services(app.path());
  EXPECT_EQ(published.state(), Publication::State::intact);

  std::ofstream(discovery::services_path(app.path()), std::ios::trunc) << "{\"context\": ";
  EXPECT_TRUE(eventually([&] { return published.state() == Publication::State::intact; }));

  // Three changes in one write: an altered url, a missing entry and a foreign one. The first two
  // must be undone and the third kept.
  ordered_json changed = first;
  changed["runner"]["url"] = "http://127.0.0.1:9/run";
  changed.erase("context");
  changed["embed"] = {{"url", "http://127.0.0.1:8"}, {"pid", OWN_PID}};
  std::ofstream(discovery::services_path(app.path()), std::ios::trunc) << changed.dump();
  EXPECT_TRUE(eventually([&] { return published.state() == Publication::State::intact; }));
  const ordered_json healed = discovery::read_services(app.path());
  EXPECT_EQ(healed["runner"], first["runner"]) << "written again as first published, started_at included";
  EXPECT_EQ(healed["context"], first["context"]);
  EXPECT_TRUE(healed.contains("embed"));
}

TEST(PublicationTest, ANameThatAnotherLiveProcessTookOverIsLeftToItAndNotWithdrawn) {
  testing_support::TempDir app;
  // The parent process is alive and is not this one, which makes its claim to the name a valid
  // one.
  const ordered_json theirs = {{"url", "http://127.0.0.1:5/run"}, {"pid", static_cast<std::int64_t>(::getppid())}};
  {
    const Publication published(app.path(), own_entries(), 20ms);
    discovery::write_many(app.path(), {{"runner", theirs}});
    EXPECT_EQ(published.state(), Publication::State::taken_over);
    // 100 ms spans about five 20 ms periods, time enough for a wrong repair to show.
    std::this_thread::sleep_for(100ms);  // several periods
    EXPECT_EQ(discovery::read_services(app.path())["runner"]["url"], theirs["url"]);
  }
  // The inner block has ended, so the destructor has already withdrawn what was still its own.
  const ordered_json left = discovery::read_services(app.path());
  EXPECT_FALSE(left.contains("context")) << "its own entries are withdrawn";
  EXPECT_EQ(left["runner"]["url"], theirs["url"]);
}

}  // namespace
}  // namespace launcher::run_server
