/*
 * Checks how a llama.cpp release listing becomes an ordered asset map, how archives are picked
 * from it for an operating system, architecture and backend, and how the listing is fetched. The
 * selection tests pass hand-made JSON through _asset_map and so need no server, while the listing
 * test reaches a fake one through an environment variable. Two failures are kept apart:
 * AssetNotFound means that no name fitted, FatalExit that the combination or the URL was refused.
 */
#include "scripts/bootstrap_llamacpp/release.h"

#include "fakes/fake_servers.h"
#include "testing/env_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scripts::bootstrap_llamacpp {
namespace {

using testing_support::EnvGuard;

// Goes through _asset_map rather than building records by hand, so selection sees the map the real
// parser makes. URL and size are filler, as the callers compare names only.
AssetMap assets_named(const std::vector<std::string>& names) {
  ordered_json release = {{"assets", ordered_json::array()}};
  for (const auto& name : names) release["assets"].push_back({{"name", name}, {"browser_download_url", "https://x/" + name}, {"size", 7}});
  return _asset_map(release);
}

// Keeps the record order, so comparing the result with a list also checks the order of the
// archives.
std::vector<std::string> names_of(const std::vector<AssetRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.name);
  return out;
}

TEST(AssetMap, SkipsNamelessAssetsAndLaterDuplicatesReplaceInPlace) {
  const ordered_json release = {{"assets",
                                 {{{"name", "a.zip"}, {"browser_download_url", "https://x/a1"}, {"size", 1}},
                                  {{"name", ""}, {"size", 5}},
                                  {{"size", 5}},
                                  {{"name", "b.zip"}, {"size", nullptr}, {"digest", "sha256:ABC"}},
                                  {{"name", "a.zip"}, {"browser_download_url", "https://x/a2"}, {"size", 2}}}}};
  const AssetMap map = _asset_map(release);
  // Five entries leave two: the empty and the absent name are dropped, and the second a.zip
  // overwrites the first at index 0 instead of being appended.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].as_dict().dump(), R"({"name":"a.zip","url":"https://x/a2","size":2})");
  // A missing URL becomes an empty string and a null size becomes 0. The dump leaves out the
  // digest even though this record has one.
  EXPECT_EQ(map[1].as_dict().dump(), R"({"name":"b.zip","url":"","size":0})");
  // The digest loses its "sha256:" prefix and is lower-cased, so ABC is stored as abc.
  EXPECT_EQ(map[1].sha256, "abc");
  // A release without an "assets" key gives an empty map, not an error.
  EXPECT_TRUE(_asset_map(ordered_json::object()).empty());
}

TEST(Find, ExactFirstThenPrefixSuffixSortedAndTheMissingMessage) {
  const AssetMap map = assets_named({"x-win-openvino-2-x64.zip", "x-win-openvino-1-x64.zip", "x-win-cpu-x64.zip.sig",
                                     "x-win-cpu-x64.zip"});
  EXPECT_EQ(_find(map, {.exact = "x-win-cpu-x64.zip"}).name, "x-win-cpu-x64.zip");
  // Both openvino names fit and version 2 is listed first, yet 1 is returned because candidates
  // are sorted by name.
  EXPECT_EQ(_find(map, {.prefix = "x-win-openvino-", .suffix = "-x64.zip"}).name, "x-win-openvino-1-x64.zip");
  try {
    // A pattern that fits nothing throws, and the message joins prefix and suffix with a space and
    // lists the names sorted, not in map order.
    _find(map, {.prefix = "x-ubuntu-rocm-", .suffix = "-x64.tar.gz"});
    FAIL();
  } catch (const AssetNotFound& missing) {
    EXPECT_STREQ(missing.what(),
                 "no llama.cpp asset matched 'x-ubuntu-rocm- -x64.tar.gz'.\navailable assets (first 40):\n"
                 "  x-win-cpu-x64.zip\n  x-win-cpu-x64.zip.sig\n  x-win-openvino-1-x64.zip\n  x-win-openvino-2-x64.zip");
  }
  // With no assets the list shrinks to its bare indent, so the message still ends in two spaces.
  EXPECT_EQ(_missing_msg({.exact = "e"}, {}), "no llama.cpp asset matched 'e'.\navailable assets (first 40):\n  ");
  std::vector<std::string> many;
  // Fifty names, n10 to n59, exceed the limit of 40, so the last one printed is n49. Two-digit
  // numbers keep text order equal to number order.
  for (int i = 10; i < 60; ++i) many.push_back("n" + std::to_string(i));
  const std::string message = _missing_msg({.exact = "e"}, assets_named(many));
  EXPECT_THAT(message, ::testing::EndsWith("\n  n49"));
}

TEST(SelectAssets, BuildsPerBackendAndHostOrTheStopMessage) {
  const std::string t = "b42";
  const AssetMap map = assets_named({"llama-b42-bin-win-cpu-x64.zip", "llama-b42-bin-ubuntu-x64.tar.gz",
                                     "llama-b42-bin-macos-arm64.tar.gz", "llama-b42-bin-ubuntu-vulkan-x64.tar.gz",
                                     "llama-b42-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip",
                                     "llama-b42-bin-ubuntu-rocm-6.1-x64.tar.gz", "llama-b42-bin-ubuntu-sycl-fp32-x64.tar.gz"});
  using Names = std::vector<std::string>;
  EXPECT_EQ(names_of(select_assets(map, t, "linux", "x64", "cpu", "12.4")), Names{"llama-b42-bin-ubuntu-x64.tar.gz"});
  EXPECT_EQ(names_of(select_assets(map, t, "windows", "x64", "cpu", "12.4")), Names{"llama-b42-bin-win-cpu-x64.zip"});
  EXPECT_EQ(names_of(select_assets(map, t, "macos", "arm64", "metal", "12.4")), Names{"llama-b42-bin-macos-arm64.tar.gz"});
  EXPECT_EQ(names_of(select_assets(map, t, "linux", "x64", "vulkan", "12.4")), Names{"llama-b42-bin-ubuntu-vulkan-x64.tar.gz"});
  // CUDA is the case that needs two archives: the build first, then the runtime, whose name
  // carries no release tag.
  EXPECT_EQ(names_of(select_assets(map, t, "windows", "x64", "cuda", "12.4")),
            (Names{"llama-b42-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip"}));
  // The 12.4 argument has no effect here: the ROCm version, 6.1, comes from the asset name that
  // matched.
  EXPECT_EQ(names_of(select_assets(map, t, "linux", "x64", "rocm", "12.4")), Names{"llama-b42-bin-ubuntu-rocm-6.1-x64.tar.gz"});
  EXPECT_EQ(names_of(select_assets(map, t, "linux", "x64", "sycl", "12.4")), Names{"llama-b42-bin-ubuntu-sycl-fp32-x64.tar.gz"});
  // The map holds only CUDA 12.4, so asking for 13.3 fails instead of falling back to the version
  // at hand.
  EXPECT_THROW(select_assets(map, t, "windows", "x64", "cuda", "13.3"), AssetNotFound);
  struct Stop {
    std::string os, arch, backend, message;
  };
  // Each row is a combination refused with its own text. Another exception type, AssetNotFound
  // included, would escape the catch and fail the test.
  for (const Stop& stop : std::vector<Stop>{
           {"freebsd", "x64", "cpu", "CPU build not available for os=freebsd"},
           {"macos", "x64", "vulkan", "Vulkan build not available for os=macos"},
           {"windows", "arm64", "cuda", "CUDA prebuilt is Windows x64 only; use --backend vulkan or cpu"},
           {"macos", "x64", "metal", "Metal build is macOS arm64 only"},
           {"windows", "x64", "rocm", "ROCm prebuilt is Linux x64 only"},
           {"linux", "arm64", "sycl", "SYCL prebuilt is x64 only (Windows or Linux)"},
           {"macos", "arm64", "openvino", "OpenVINO prebuilt is x64 only (Windows or Linux)"},
           {"linux", "x64", "auto", "unsupported backend 'auto'"},
       }) {
    try {
      select_assets(map, t, stop.os, stop.arch, stop.backend, "12.4");
      FAIL() << stop.message;
    } catch (const FatalExit& exit) {
      EXPECT_EQ(exit.what(), stop.message);
    }
  }
}

TEST(ReleaseListing, PathsHeadersAndTheSecureSchemeRule) {
  testing_support::FakeReleaseServer server;
  server.set_release("b7", "", {});
  // The base URL ends in a slash, but the paths checked below start with a single one. The empty
  // GITHUB_TOKEN counts as unset, which lets GITHUB_API_TOKEN supply the bearer token.
  const EnvGuard env({{"ZURAZA_LLAMACPP_RELEASE_API", server.base() + "/"},
                      {"GITHUB_TOKEN", ""},
                      {"GITHUB_API_TOKEN", "second-token"}});
  EXPECT_EQ(fetch_release("latest")["tag_name"], "b7");
  EXPECT_EQ(fetch_release("")["tag_name"], "b7");
  EXPECT_EQ(fetch_release("b7")["tag_name"], "b7");
  EXPECT_THROW(fetch_release("b8"), std::runtime_error);
  const auto requests = server.requests();
  // Indexes follow the order of the fetch calls above, so a fetch added before them shifts these
  // checks.
  EXPECT_EQ(requests.at(0), std::string("/repos/") + LLAMA_CPP_REPO + "/releases/latest");
  EXPECT_EQ(requests.at(2), std::string("/repos/") + LLAMA_CPP_REPO + "/releases/tags/b7");
  const auto headers = server.last_headers();
  EXPECT_EQ(headers.at("Accept"), "application/vnd.github+json");
  EXPECT_EQ(headers.at("User-Agent"), "brevane-bootstrap");
  EXPECT_EQ(headers.at("Authorization"), "Bearer second-token");

  EXPECT_NO_THROW(require_secure_url("https://example.org/a", "download"));
  // Plain http is accepted for a loopback host only, with or without a port or IPv6 brackets.
  EXPECT_NO_THROW(require_secure_url("http://localhost:8/a", "download"));
  EXPECT_NO_THROW(require_secure_url("http://[::1]:8/a", "download"));
  EXPECT_THROW(require_secure_url("http://example.org/a", "download"), FatalExit);
  EXPECT_THROW(require_secure_url("http://127.0.0.1.example.org/a", "download"), FatalExit);
  // A loopback address excuses plain http but no other scheme.
  EXPECT_THROW(require_secure_url("ftp://127.0.0.1/a", "download"), FatalExit);
  // Overrides the API address while the first guard is still alive. Locals are destroyed in
  // reverse order, so this one ends first.
  const EnvGuard plain({{"ZURAZA_LLAMACPP_RELEASE_API", std::string("http://releases.example.org")}});
  EXPECT_THROW(fetch_release("latest"), FatalExit);  // refused before any request
}

}  // namespace
}  // namespace scripts::bootstrap_llamacpp
