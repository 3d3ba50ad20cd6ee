// Finds the installed ZURAZA-3D: its Bin folder (zuraza.exe and the API type
// libraries), the install root above it and the folder of its COM interop
// assemblies. Sources, in order: ZURAZA_BIN, the registry's version keys,
// the COM registration of PROG_ID, the TARVELIN folders under the Program
// Files roots; else LEGACY_FALLBACK. Always answers a path, which need not
// exist; never reports an error.
//
//   InstallDiscovery discovery({.env = env_from_map({{"ZURAZA_BIN", "/z/Bin"}})});
//   discovery.discover_install_root();  // "/z"
//
// The Bin folder is found once per InstallDiscovery and cached until
// reset_cache. InstallDiscovery is thread-safe: concurrent first calls may
// each run the discovery, and one answer stays cached. The free functions
// use one process-wide instance over the process environment and this
// platform's registry (none on Linux).
#pragma once

#include "brevane/install/registry.h"
#include "brevane/runtime/environment.h"

#include <nlohmann/json.hpp>

#include <array>
#include <compare>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::zuraza_install {

namespace fs = std::filesystem;

inline constexpr const char* ZURAZA_BIN = "ZURAZA_BIN";
inline constexpr const char* PROG_ID = "ZURAZA.Application.7";
inline constexpr std::array<const char*, 3> BIN_MARKERS = {"kAPI7.tlb", "zuraza.exe", "Zuraza.exe"};
// The answer when every step finds nothing. Set per deployment with the
// build option BREVANE_ZURAZA_LEGACY_FALLBACK; by default
// "/opt/TARVELIN/ZURAZA-3D/Bin", the vendor's layout under /opt.
extern const char* const LEGACY_FALLBACK;

// (major, minor) read from a folder or key name; compares numerically.
struct VersionKey {
  long long major = 0;
  long long minor = 0;
  auto operator<=>(const VersionKey&) const = default;
};

// The diagnostic snapshot; every field is text ("True"/"False" for
// bin_exists).
struct InstallSnapshot {
  std::string bin_dir;
  std::string bin_exists;
  std::string install_root;
  std::string interop_candidate;
  std::string zuraza_bin_env;
  // The five fields in this order.
  nlohmann::ordered_json to_json() const;
};

// What discovery reads. The registry must outlive the discovery using it.
struct Sources {
  runtime::EnvLookup env = runtime::process_env;
  const registry::Registry* registry = &registry::system_registry();
  fs::path legacy_fallback = LEGACY_FALLBACK;
};

class InstallDiscovery {
 public:
  explicit InstallDiscovery(Sources sources = {});

  fs::path discover_bin_dir();
  // The Bin folder's parent when its name is "bin" in any letter case, else
  // the Bin folder itself.
  fs::path discover_install_root();
  // install root / Libs / VuvodizAra / Bin / Client; not tested for existence.
  fs::path discover_interop_candidate();
  void reset_cache();
  // A fresh snapshot: the cached Bin folder (filled when empty), its
  // existence now, and ZURAZA_BIN as it is now.
  InstallSnapshot describe();

 private:
  fs::path run_discovery() const;

  const Sources sources_;
  std::mutex mutex_;
  std::optional<fs::path> cache_;
};

// The process-wide discovery and the operations over it.
InstallDiscovery& process_discovery();
fs::path discover_bin_dir();
fs::path discover_install_root();
fs::path discover_interop_candidate();
void reset_cache();
InstallSnapshot describe();

// --- the steps and their support, exposed for tests -------------------------

// A v-version ("v22", "V21_1") when the name has one, else the first digit
// run with an optional "."/"_" minor; digits of the product name
// "ZURAZA-3D" itself do not count. (0, 0) when there is none.
VersionKey version_key(std::string_view name);
// An existing directory holding one of BIN_MARKERS; false on any
// file-system error.
bool looks_like_bin(const fs::path& path);
// The folder itself if it is a Bin folder, then its child "Bin" if that is.
std::vector<fs::path> candidate_bins_from_install_root(const fs::path& folder);
// Subkey names in enumeration order; an enumeration error ends the list.
std::vector<std::string> enum_subkeys(const registry::RegistryKey& key);
// The trimmed text of a string or expand-string value; nothing when the value
// is missing, unreadable, of another type or blank.
std::optional<std::string> read_value(const registry::RegistryKey& key, const std::string& name);
// The executable path at the start of a COM server command line.
std::string server_executable(std::string_view command_line);

std::optional<fs::path> from_env(const runtime::EnvLookup& env);
std::optional<fs::path> from_registry(const registry::Registry& registry);
std::optional<fs::path> from_com_progid(const registry::Registry& registry);
std::optional<fs::path> from_program_files(const runtime::EnvLookup& env);

// A path from text as the platform's path type normalises it: repeated
// separators, "." parts and a trailing separator dropped.
fs::path as_path(std::string_view text);

}  // namespace brevane::zuraza_install
