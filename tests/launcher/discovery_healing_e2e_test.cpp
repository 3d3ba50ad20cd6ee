// A running combined service whose discovery file is removed, truncated,
// corrupted or rewritten without its entries, through the real command
// line: the service publishes its entries again (keeping the other entries
// of the file), `status` and `up` name the file they could not read and find
// the service once it has, and a lookup command still answers. The service
// is paused while the file is damaged, so each command meets the damage
// before the service has mended it.
#include "local_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace launcher {
namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;
using testing::LocalFolder;
using namespace std::chrono_literals;

struct Damage {
  const char* what;
  std::function<void(const fs::path&)> apply;
  const char* why;  // the reason `status` gives
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

const std::string OTHER_ENTRY =
    R"({"embed": {"transport": "tcp", "url": "http://127.0.0.1:9", "pid": )" + std::to_string(::getpid()) + "}}";

const Damage DAMAGES[] = {
    {"removed", [](const fs::path& file) { fs::remove(file); }, "it is missing"},
    {"truncated", [](const fs::path& file) { write(file, ""); }, "it is not JSON"},
    {"corrupted", [](const fs::path& file) { write(file, R"({"combined": {"url": )"); }, "it is not JSON"},
    {"not an object", [](const fs::path& file) { write(file, "[1, 2]"); }, "it is not a JSON object"},
    {"rewritten without our entries", [](const fs::path& file) { write(file, OTHER_ENTRY); },
     "lacks the entries of the running combined service"},
};

// Runs `command` while the service is stopped with the file damaged, and
// lets the service go on a moment after the command has started.
pm::CompletedProcess while_damaged(const LocalFolder& folder, pid_t service, const Damage& damage,
                                   const std::vector<std::string>& command) {
  ::kill(service, SIGSTOP);
  damage.apply(folder.services_file());
  auto run = std::async(std::launch::async, [&] { return folder.brevane(command); });
  std::this_thread::sleep_for(1s);
  ::kill(service, SIGCONT);
  return run.get();
}

bool holds_entries(const LocalFolder& folder, const nlohmann::json& published) {
  for (int i = 0; i < 200; ++i) {
    const nlohmann::json now = folder.services();
    bool all = now.is_object();
    for (const char* name : {"combined", "context", "runner"}) {
      all = all && now.contains(name) && now[name] == published[name];
    }
    if (all) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(DiscoveryHealingE2E, ALostDiscoveryFileComesBackAndCommandsKeepAnswering) {
  LocalFolder folder;
  ASSERT_EQ(folder.brevane({"up", "--quiet"}).returncode, 0);
  const nlohmann::json published = folder.services();
  const pid_t service = published["combined"]["pid"].get<pid_t>();
  const std::string file = folder.services_file().string();

  for (const Damage& damage : DAMAGES) {
    SCOPED_TRACE(damage.what);
    const auto status = while_damaged(folder, service, damage, {"status"});
    EXPECT_EQ(status.returncode, 0) << status.stdout_text << status.stderr_text;
    EXPECT_NE(status.stdout_text.find("OK    Context service"), std::string::npos) << status.stdout_text;
    EXPECT_NE(status.stderr_text.find("discovery file " + file), std::string::npos) << status.stderr_text;
    EXPECT_NE(status.stderr_text.find(damage.why), std::string::npos) << status.stderr_text;
    EXPECT_TRUE(holds_entries(folder, published));

    const auto lookup = while_damaged(folder, service, damage, {"symbol", "IApplication"});
    EXPECT_EQ(lookup.returncode, 0) << lookup.stdout_text << lookup.stderr_text;
    EXPECT_NE(lookup.stdout_text.find("build_confirmed"), std::string::npos) << lookup.stdout_text;
    EXPECT_TRUE(holds_entries(folder, published));
  }
  // The entry that was in the file beside the service's own stays.
  EXPECT_TRUE(folder.services().contains("embed")) << folder.services().dump();

  const auto up = while_damaged(folder, service, DAMAGES[0], {"up", "--quiet"});
  EXPECT_EQ(up.returncode, 0) << up.stdout_text;
  EXPECT_NE(up.stdout_text.find("discovery file " + file + " cannot be read: it is missing"), std::string::npos)
      << up.stdout_text;
  EXPECT_EQ(folder.services()["combined"]["pid"], service) << "no second service was started";
}

}  // namespace
}  // namespace launcher
