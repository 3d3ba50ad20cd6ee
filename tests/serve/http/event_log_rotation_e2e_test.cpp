// The real service keeps recording requests when its event log is rotated
// under it: moved away or deleted, the next record goes to the path again.
#include "launched_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace serve::api {
namespace {

using brevane::net::HttpClient;
using nlohmann::ordered_json;
using testing::LaunchedService;
namespace fs = std::filesystem;

// The endpoints recorded in `file` once it holds `count` lines (the record
// is written after the answer is sent); what it holds when that takes too long.
std::vector<std::string> endpoints_in(const fs::path& file, std::size_t count) {
  std::vector<std::string> endpoints;
  for (int attempt = 0; attempt < 500; ++attempt) {
    endpoints.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) endpoints.push_back(ordered_json::parse(line)["endpoint"]);
    if (endpoints.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return endpoints;
}

TEST(EventLogRotation, RecordsGoToTheLogPathAfterTheFileWasMovedOrDeleted) {
  enum class Rotation { moved, deleted };
  for (const Rotation rotation : {Rotation::moved, Rotation::deleted}) {
    LaunchedService service({});
    const std::string url = service.wait_for_url();
    HttpClient http;
    const fs::path log = service.event_log();
    ASSERT_EQ(http.get(url + "/v1/symbol/IApplication").status, 200);
    ASSERT_EQ(endpoints_in(log, 1), std::vector<std::string>{"/v1/symbol/IApplication"});
    const fs::path rotated = log.string() + ".1";
    if (rotation == Rotation::moved) {
      fs::rename(log, rotated);
    } else {
      fs::remove(log);
    }
    ASSERT_EQ(http.get(url + "/v1/symbol/IPart7").status, 200);
    EXPECT_EQ(endpoints_in(log, 1), std::vector<std::string>{"/v1/symbol/IPart7"});
    if (rotation == Rotation::moved) {
      EXPECT_EQ(endpoints_in(rotated, 1), std::vector<std::string>{"/v1/symbol/IApplication"});
    }
  }
}

}  // namespace
}  // namespace serve::api
