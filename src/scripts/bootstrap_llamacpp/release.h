// The llama.cpp release listing and the choice of archives for a host.
//
//   ordered_json release = fetch_release("latest");   // GET <api>/repos/<repo>/releases/latest
//   AssetMap assets = _asset_map(release);
//   select_assets(assets, "b4242", "linux", "x64", "cpu", "12.4")
//     -> {llama-b4242-bin-ubuntu-x64.tar.gz}
//
// A host or backend without a build is a FatalExit with the user's message;
// an archive missing from the release is AssetNotFound with the listing of
// what there is. The listing must use https unless it is on a loopback host.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace scripts::bootstrap_llamacpp {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_RELEASE_API = "https://api.github.com";
inline constexpr const char* LLAMA_CPP_REPO = "ggml-org/llama.cpp";
inline constexpr const char* USER_AGENT = "brevane-bootstrap";

// The installer's error kind for a message meant for the user.
class FatalExit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A required archive is not in the release.
class AssetNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AssetRecord {
  std::string name;
  std::string url;
  std::int64_t size = 0;
  std::optional<std::string> sha256;  // when the listing gives a "sha256:" digest
  ordered_json as_dict() const { return {{"name", name}, {"url", url}, {"size", size}}; }
};

// Asset records by name, in the listing's order.
using AssetMap = std::vector<AssetRecord>;

// ZURAZA_LLAMACPP_RELEASE_API when set and not empty, else DEFAULT_RELEASE_API.
std::string release_api_base();

// Throws FatalExit unless `url` is https, or http to a loopback host.
void require_secure_url(const std::string& url, const std::string& what);

ordered_json _api_get(const std::string& path, double timeout = 30.0);
ordered_json fetch_release(const std::string& tag);
AssetMap _asset_map(const ordered_json& release);

struct FindArgs {
  std::optional<std::string> exact{};
  std::optional<std::string> prefix{};
  std::optional<std::string> suffix{};
  std::optional<std::string> contains{};
};
AssetRecord _find(const AssetMap& assets, const FindArgs& args);
std::string _missing_msg(const FindArgs& args, const AssetMap& assets);

std::vector<AssetRecord> select_assets(const AssetMap& assets, const std::string& tag, const std::string& os_,
                                       const std::string& arch, const std::string& backend,
                                       const std::string& cuda_ver);

}  // namespace scripts::bootstrap_llamacpp
