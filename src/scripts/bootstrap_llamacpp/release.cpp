/*
 * Fetches a llama.cpp release listing and picks the archives that suit a platform and backend. The
 * JSON from fetch_release goes through _asset_map, which keeps well-formed entries under unique
 * names, and select_assets then builds the expected names and looks them up with _find. FatalExit
 * marks a refused URL or an unsupported combination, while AssetNotFound means the combination is
 * supported but the release has no such file. The environment is read on each request.
 */
#include "scripts/bootstrap_llamacpp/release.h"

#include "brevane/net/client/http_client.h"
#include "brevane/text/ascii.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace scripts::bootstrap_llamacpp {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

std::string text_member(const ordered_json& item, const char* key) {
  auto it = item.find(key);
  // Missing and non-text members both become "", so callers need only one test.
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The host part of an absolute URL, lower-cased, brackets removed.
std::string host_of(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return {};
  std::string authority = url.substr(start + 3);
  // Path, query and fragment go first, so an "@" or ":" in them cannot be taken for part of the
  // host. "user@localhost:8080/x" is then cut to "localhost" step by step.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // Must precede the cut at ":", since IPv6 hosts contain colons. In "[::1]:8080" the bracket
  // closes at index 4, so 3 characters are taken: "::1".
  if (!authority.empty() && authority.front() == '[') return authority.substr(1, authority.find(']') - 1);
  return brevane::text::ascii_lower(authority.substr(0, authority.find(':')));
}

bool is_loopback_host(const std::string& host) {
  in_addr address{};
  // In host byte order the first octet is the top byte, so the whole 127 block counts. inet_pton
  // wants all four parts; a shortened form falls through to the name test and is refused.
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
  return host == "localhost" || host == "::1";
}

}  // namespace

std::string release_api_base() {
  std::string base = non_empty_env("ZURAZA_LLAMACPP_RELEASE_API").value_or(DEFAULT_RELEASE_API);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

void require_secure_url(const std::string& url, const std::string& what) {
  const std::string lowered = brevane::text::ascii_lower(url);
  if (lowered.rfind("https://", 0) == 0) return;
  // The entire host is compared, so a longer name that merely starts with "localhost" is refused.
  if (lowered.rfind("http://", 0) == 0 && is_loopback_host(host_of(url))) return;
  throw FatalExit("refusing insecure " + what + " URL (https required): " + url);
}

ordered_json _api_get(const std::string& path, double timeout) {
  const std::string url = release_api_base() + "/repos/" + LLAMA_CPP_REPO + "/" + path;
  require_secure_url(url, "release listing");
  brevane::net::Headers headers{{"Accept", "application/vnd.github+json"}, {"User-Agent", USER_AGENT}};
  auto token = non_empty_env("GITHUB_TOKEN");
  // GITHUB_TOKEN wins when both are set; with neither, the request goes out without authorization.
  if (!token) token = non_empty_env("GITHUB_API_TOKEN");
  if (token) headers.add("Authorization", "Bearer " + *token);
  // Redirects must lead to https, even when the request itself went to a loopback http server.
  brevane::net::HttpClient http({.timeout_s = timeout,
                                 .follow_redirects = true,
                                 .redirect_protocols = "https",
                                 .per_operation_timeout = true,
                                 .use_environment_proxy = true});
  const auto response = http.get(url, headers);
  if (response.status >= 400) throw std::runtime_error("HTTP Error " + std::to_string(response.status) + " for " + url);
  // Tested before parsing, so a wrong encoding gets its own message rather than a parser error.
  if (!brevane::text::is_valid_utf8(response.body)) throw std::runtime_error("release listing is not UTF-8: " + url);
  try {
    return response.json();
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error("release listing is not JSON: " + std::string(error.what()));
  }
}

ordered_json fetch_release(const std::string& tag) {
  // An empty tag means the newest release; "b4242" asks for "releases/tags/b4242".
  return _api_get(tag.empty() || tag == "latest" ? "releases/latest" : "releases/tags/" + tag);
}

AssetMap _asset_map(const ordered_json& release) {
  AssetMap map;
  // A listing without assets gives an empty map, which surfaces later as AssetNotFound.
  if (!release.is_object() || !release.contains("assets") || !release["assets"].is_array()) return map;
  for (const auto& item : release["assets"]) {
    if (!item.is_object()) continue;
    AssetRecord record{text_member(item, "name"), text_member(item, "browser_download_url"), 0, std::nullopt};
    if (record.name.empty()) continue;
    if (auto size = item.find("size"); size != item.end()) record.size = brevane::text::_safe_int(*size);
    const std::string digest = text_member(item, "digest");
    // Seven characters are the "sha256:" prefix. Lower case matches the digits that _download
    // returns; other digest kinds leave the field unset.
    if (digest.rfind("sha256:", 0) == 0) record.sha256 = brevane::text::ascii_lower(digest.substr(7));
    auto same = std::find_if(map.begin(), map.end(), [&](const AssetRecord& r) { return r.name == record.name; });
    // A repeated name replaces the earlier record in place, keeping names unique and the first
    // position.
    if (same != map.end()) {
      *same = record;
    } else {
      map.push_back(record);
    }
  }
  return map;
}

std::string _missing_msg(const FindArgs& args, const AssetMap& assets) {
  std::string wanted;
  if (args.exact && !args.exact->empty()) {
    wanted = *args.exact;
  } else {
    for (const auto* part : {&args.prefix, &args.contains, &args.suffix}) {
      // Parts are joined by blanks, so a prefix and suffix search shows both pieces in one
      // message.
      if (*part && !(*part)->empty()) wanted += (wanted.empty() ? "" : " ") + **part;
    }
  }
  std::vector<std::string> names;
  for (const auto& asset : assets) names.push_back(asset.name);
  std::sort(names.begin(), names.end());
  // Cut after sorting, so the forty shown are the first by name and not by listing order.
  if (names.size() > 40) names.resize(40);
  std::string listing;
  for (const auto& name : names) listing += (listing.empty() ? "" : "\n  ") + name;
  return "no llama.cpp asset matched '" + wanted + "'.\navailable assets (first 40):\n  " + listing;
}

AssetRecord _find(const AssetMap& assets, const FindArgs& args) {
  std::vector<const AssetRecord*> candidates;
  for (const auto& asset : assets) {
    // An exact hit returns at once. With only an exact name given, the prefix test below skips all
    // other assets, so a miss ends in AssetNotFound and never in a near match.
    if (args.exact && asset.name == *args.exact) return asset;
    if (!args.prefix || asset.name.rfind(*args.prefix, 0) != 0) continue;
    if (args.suffix && !asset.name.ends_with(*args.suffix)) continue;
    if (args.contains && asset.name.find(*args.contains) == std::string::npos) continue;
    candidates.push_back(&asset);
  }
  if (candidates.empty()) throw AssetNotFound(_missing_msg(args, assets));
  // The smallest name in text order wins, whatever order the listing has: "7.10" comes before
  // "7.2" because "1" sorts before "2". The record is copied out of the map.
  return **std::min_element(candidates.begin(), candidates.end(),
                            [](const AssetRecord* a, const AssetRecord* b) { return a->name < b->name; });
}

std::vector<AssetRecord> select_assets(const AssetMap& assets, const std::string& tag, const std::string& os_,
                                       const std::string& arch, const std::string& backend,
                                       const std::string& cuda_ver) {
  // tag has to be the release's real tag, as it is part of the file names: b4242 on Linux x64 with
  // "cpu" gives "llama-b4242-bin-ubuntu-x64.tar.gz".
  const std::string llama = "llama-" + tag + "-bin-";
  auto exact = [&](const std::string& name) { return _find(assets, {.exact = name}); };
  // Used where the name carries a version in the middle that the caller does not know.
  auto between = [&](const std::string& prefix, const std::string& suffix) {
    return _find(assets, {.prefix = prefix, .suffix = suffix});
  };
  const bool x64 = arch == "x64";
  if (backend == "cpu") {
    // The architecture is not checked for CPU builds; an unpublished one simply finds no asset.
    if (os_ == "windows") return {exact(llama + "win-cpu-" + arch + ".zip")};
    if (os_ == "linux") return {exact(llama + "ubuntu-" + arch + ".tar.gz")};
    if (os_ == "macos") return {exact(llama + "macos-" + arch + ".tar.gz")};
    throw FatalExit("CPU build not available for os=" + os_);
  }
  if (backend == "vulkan") {
    if (os_ == "windows") return {exact(llama + "win-vulkan-" + arch + ".zip")};
    if (os_ == "linux") return {exact(llama + "ubuntu-vulkan-" + arch + ".tar.gz")};
    throw FatalExit("Vulkan build not available for os=" + os_);
  }
  if (backend == "cuda") {
    if (os_ != "windows" || !x64) throw FatalExit("CUDA prebuilt is Windows x64 only; use --backend vulkan or cpu");
    auto build = exact(llama + "win-cuda-" + cuda_ver + "-" + arch + ".zip");
    // CUDA needs a second archive with the runtime; if either is missing nothing is returned. The
    // order of the two matters to provenance_matches.
    return {build, exact("cudart-llama-bin-win-cuda-" + cuda_ver + "-" + arch + ".zip")};
  }
  if (backend == "metal") {
    if (os_ != "macos" || arch != "arm64") throw FatalExit("Metal build is macOS arm64 only");
    return {exact(llama + "macos-arm64.tar.gz")};
  }
  if (backend == "rocm") {
    if (os_ != "linux" || !x64) throw FatalExit("ROCm prebuilt is Linux x64 only");
    return {between(llama + "ubuntu-rocm-", "-" + arch + ".tar.gz")};
  }
  if (backend == "sycl") {
    if (os_ == "windows" && x64) return {exact(llama + "win-sycl-" + arch + ".zip")};
    if (os_ == "linux" && x64) return {exact(llama + "ubuntu-sycl-fp32-" + arch + ".tar.gz")};
    throw FatalExit("SYCL prebuilt is x64 only (Windows or Linux)");
  }
  if (backend == "openvino") {
    if (os_ == "windows" && x64) return {between(llama + "win-openvino-", "-" + arch + ".zip")};
    if (os_ == "linux" && x64) return {between(llama + "ubuntu-openvino-", "-" + arch + ".tar.gz")};
    throw FatalExit("OpenVINO prebuilt is x64 only (Windows or Linux)");
  }
  // "auto" ends here as well, so it must be resolved with select_backend beforehand.
  throw FatalExit("unsupported backend '" + backend + "'");
}

}  // namespace scripts::bootstrap_llamacpp
