/*
 * Tries four sources in turn, ZURAZA_BIN, version keys, the COM class and Program Files folders,
 * and answers the first path one of them yields, else the configured fallback. The registry and
 * Program Files steps gather candidates tagged with a version parsed from a key or folder name and
 * keep the highest, while the COM step takes the first folder that passes the marker test.
 * InstallDiscovery runs this chain without holding its mutex and caches the answer under it; the
 * install root and interop folder are derived from that cached path on each call.
 */
#include "brevane/install/zuraza_install.h"

#include "brevane/text/ascii.h"
#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"

#include <charconv>
#include <functional>
#include <utility>

namespace brevane::zuraza_install {

const char* const LEGACY_FALLBACK = BREVANE_ZURAZA_LEGACY_FALLBACK;

namespace {

using registry::Hive;

// Group 1 is the major and group 2 the optional minor after "." or "_": "V21_1" yields 21 and 1.
constexpr const char* VERSION_RE_V = "v(\\d+)(?:[._](\\d+))?";
constexpr const char* VERSION_RE_ANY = "(\\d+)(?:[._](\\d+))?";
// Passes over the product name, so that the "3" of "3D" is never taken as a
// version: "ZURAZA-3D 2024" is version 2024.
constexpr const char* PRODUCT_NAME_SKIP = "(?i:ZURAZA-3D)(*SKIP)(*FAIL)|";

struct RegistryRoot {
  Hive hive;
  const char* path;
};
// The order matters only for ties: with "V22" under both a machine root and the user root, the
// machine's candidate is found first and wins.
constexpr RegistryRoot REGISTRY_ROOTS[] = {
    {Hive::local_machine, "SOFTWARE\\TARVELIN\\ZURAZA-3D"},
    {Hive::local_machine, "SOFTWARE\\WOW6432Node\\TARVELIN\\ZURAZA-3D"},
    {Hive::current_user, "SOFTWARE\\TARVELIN\\ZURAZA-3D"},
};
constexpr const char* INSTALL_VALUE_NAMES[] = {"PathToExe", "Path", "InstallPath"};
constexpr const char* COM_SERVER_KEYS[] = {"CLSID\\", "WOW6432Node\\CLSID\\"};
constexpr const char* PROGRAM_FILES_VARS[] = {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"};
constexpr const char* DEFAULT_PROGRAM_FILES[] = {"C:\\Program Files", "C:\\Program Files (x86)"};
constexpr const char* VENDOR_FOLDER = "TARVELIN";
constexpr const char* PRODUCT_FOLDER_MARK = "ZURAZA-3D";

// Pairs a folder that passed looks_like_bin with the version of the key or folder name that led to
// it.
struct Candidate {
  VersionKey version;
  fs::path bin;
};

// The highest version; among equal versions the one found first.
std::optional<fs::path> best_candidate(const std::vector<Candidate>& candidates) {
  const Candidate* best = nullptr;
  for (const auto& candidate : candidates) {
    // The strict comparison keeps the earlier of two equal versions, so the search order of roots
    // and value names acts as the tie-break.
    if (best == nullptr || candidate.version > best->version) best = &candidate;
  }
  if (best == nullptr) return std::nullopt;
  return best->bin;
}

// A bare name such as "zuraza.exe" has an empty parent, which is turned into "." so that callers
// always hold a usable folder path.
fs::path parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path install_root_of(const fs::path& bin) {
  return text::ascii_iequal(bin.filename().string(), "bin") ? parent_of(bin) : bin;
}

fs::path interop_candidate_of(const fs::path& install_root) {
  return install_root / "Libs" / "VuvodizAra" / "Bin" / "Client";
}

// Succeeds only when the whole text is consumed and fits a long long; a longer digit run yields
// nothing instead of a wrapped number.
std::optional<long long> parse_digits(std::string_view digits) {
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

nlohmann::ordered_json InstallSnapshot::to_json() const {
  // Each two-element list starting with a string is read by the JSON library as a key and its
  // value, so this builds an object, in the order written.
  return {{"bin_dir", bin_dir},
          {"bin_exists", bin_exists},
          {"install_root", install_root},
          {"interop_candidate", interop_candidate},
          {"zuraza_bin_env", zuraza_bin_env}};
}

fs::path as_path(std::string_view text) {
  const fs::path raw{std::string(text)};
  // The root is taken over first because the loop walks only the relative part; "/a//b/./c/"
  // becomes "/a/b/c". A ".." part is kept, and no links are resolved.
  fs::path result = raw.has_root_directory() ? raw.root_path() : fs::path();
  for (const auto& part : raw.relative_path()) {
    if (part.empty() || part == ".") continue;
    result /= part;
  }
  return result.empty() ? fs::path(".") : result;
}

VersionKey version_key(std::string_view name) {
  // ASCII classes: a version is ASCII digits only.
  static const text::Pattern v_version(VERSION_RE_V, {.caseless = true, .ascii_classes = true});
  static const text::Pattern any_version(std::string(PRODUCT_NAME_SKIP) + VERSION_RE_ANY, {.ascii_classes = true});
  // A v-version anywhere in the name beats an earlier plain number: "2020 v22" gives (22, 0). Only
  // without one is the first other number used, so "ZURAZA-3D 21.1" gives (21, 1).
  auto found = v_version.search(name);
  if (!found) found = any_version.search(name);
  if (!found) return {};
  auto major = parse_digits(found->group(1));
  auto minor = found->group(2).empty() ? std::optional<long long>(0) : parse_digits(found->group(2));
  // A number too large to parse makes the whole key (0, 0), which ranks lowest but does not drop
  // the candidate.
  if (!major || !minor) return {};
  return {*major, *minor};
}

bool looks_like_bin(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec) || ec) return false;
  for (const char* marker : BIN_MARKERS) {
    bool present = fs::exists(path / marker, ec);
    // A marker that is merely missing leaves the error code clear, so the loop goes on; a real
    // failure, such as a folder that may not be searched, ends the test.
    if (ec) return false;
    if (present) return true;
  }
  return false;
}

// Accepts both ways an installation may be recorded, as its root or as its Bin folder. Both can
// pass, and the folder itself then comes first and wins the tie, since both get the same version.
std::vector<fs::path> candidate_bins_from_install_root(const fs::path& folder) {
  std::vector<fs::path> bins;
  if (looks_like_bin(folder)) bins.push_back(folder);
  if (looks_like_bin(folder / "Bin")) bins.push_back(folder / "Bin");
  return bins;
}

std::vector<std::string> enum_subkeys(const registry::RegistryKey& key) {
  std::vector<std::string> names;
  try {
    // There is no count to ask for: the index rises until the key answers nothing or throws.
    for (std::size_t index = 0;; ++index) {
      auto name = key.subkey_name(index);
      if (!name) break;
      names.push_back(std::move(*name));
    }
  } catch (const registry::RegistryError&) {
    // The names read so far stand.
  }
  return names;
}

std::optional<std::string> read_value(const registry::RegistryKey& key, const std::string& name) {
  std::optional<registry::RegistryValue> value;
  try {
    value = key.value(name);
  } catch (const registry::RegistryError&) {
    return std::nullopt;
  }
  if (!value || value->type == registry::ValueType::other) return std::nullopt;
  std::string trimmed = text::strip(value->data);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string server_executable(std::string_view line) {
  if (!line.empty() && line.front() == '"') {
    // A non-empty quoted part is taken whole, spaces included: "C:\A B\x.exe" /auto gives C:\A
    // B\x.exe. An unclosed or empty opening quote falls through to stripping quotes from both ends
    // of the line.
    auto closing = line.find('"', 1);
    if (closing != std::string_view::npos && closing > 1) return std::string(line.substr(1, closing - 1));
    auto first = line.find_first_not_of('"');
    // A line made of quotes alone gives an empty text, which from_com_progid skips.
    if (first == std::string_view::npos) return {};
    auto last = line.find_last_not_of('"');
    return std::string(line.substr(first, last - first + 1));
  }
  // Unquoted text ends at the first space; without one, find returns npos and substr takes the
  // whole line.
  return std::string(line.substr(0, line.find(' ')));
}

// The path is not tested for existence or markers, so a set ZURAZA_BIN settles the discovery even
// when it names no real folder.
std::optional<fs::path> from_env(const runtime::EnvLookup& env) {
  auto value = env(ZURAZA_BIN);
  if (!value || value->empty()) return std::nullopt;
  return as_path(*value);
}

std::optional<fs::path> from_registry(const registry::Registry& registry) {
  if (!registry.available()) return std::nullopt;
  std::vector<Candidate> candidates;
  for (const auto& root : REGISTRY_ROOTS) {
    auto root_key = registry.open(root.hive, root.path);
    if (!root_key) continue;
    for (const auto& subkey_name : enum_subkeys(*root_key)) {
      auto subkey = root_key->open(subkey_name);
      if (!subkey) continue;
      const VersionKey version = version_key(subkey_name);
      for (const char* value_name : INSTALL_VALUE_NAMES) {
        auto value = read_value(*subkey, value_name);
        if (!value) continue;
        fs::path folder = as_path(*value);
        // A value may name the program instead of a folder: "/z/Bin/zuraza.exe" is reduced to
        // "/z/Bin", which is then tested like a folder value.
        if (text::ascii_iequal(folder.extension().string(), ".exe")) folder = parent_of(folder);
        for (auto& bin : candidate_bins_from_install_root(folder)) candidates.push_back({version, std::move(bin)});
      }
    }
  }
  return best_candidate(candidates);
}

// Follows two links: the PROG_ID key's default value names the class, and that class's
// LocalServer32 default value holds the command line of the executable. Each key is closed at the
// end of its inner block, before the next is opened.
std::optional<fs::path> from_com_progid(const registry::Registry& registry) {
  if (!registry.available()) return std::nullopt;
  std::optional<std::string> class_id;
  {
    auto key = registry.open(Hive::classes_root, std::string(PROG_ID) + "\\CLSID");
    if (!key) return std::nullopt;
    class_id = read_value(*key, "");
  }
  if (!class_id) return std::nullopt;
  for (const char* prefix : COM_SERVER_KEYS) {
    std::optional<std::string> command_line;
    {
      auto key = registry.open(Hive::classes_root, prefix + *class_id + "\\LocalServer32");
      if (!key) continue;
      command_line = read_value(*key, "");
    }
    if (!command_line) continue;
    const std::string executable = server_executable(*command_line);
    if (executable.empty()) continue;
    const fs::path exe_path = as_path(executable);
    std::error_code ec;
    if (!fs::exists(exe_path, ec) || ec) continue;
    const fs::path folder = parent_of(exe_path);
    // The executable must exist and sit beside a marker file; otherwise the next class key is
    // tried.
    if (looks_like_bin(folder)) return folder;
  }
  return std::nullopt;
}

std::optional<fs::path> from_program_files(const runtime::EnvLookup& env) {
  std::vector<fs::path> roots;
  for (const char* name : PROGRAM_FILES_VARS) {
    auto value = env(name);
    if (value && !value->empty()) roots.push_back(as_path(*value));
  }
  // The default roots stand in only when none of the variables has a value; one set variable is
  // enough to leave them out. Variables naming the same root merely repeat candidates, which the
  // tie rule absorbs.
  if (roots.empty()) roots.assign(std::begin(DEFAULT_PROGRAM_FILES), std::end(DEFAULT_PROGRAM_FILES));
  std::vector<Candidate> candidates;
  for (const auto& root : roots) {
    const fs::path vendor = root / VENDOR_FOLDER;
    std::error_code ec;
    if (!fs::is_directory(vendor, ec) || ec) continue;
    // A listing error ends this root; what was found stays.
    for (fs::directory_iterator it(vendor, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(PRODUCT_FOLDER_MARK) == std::string::npos) continue;
      const fs::path bin = it->path() / "Bin";
      // looks_like_bin keeps its own error code, so one unreadable product folder is passed over
      // without ending the listing.
      if (looks_like_bin(bin)) candidates.push_back({version_key(name), bin});
    }
  }
  return best_candidate(candidates);
}

InstallDiscovery::InstallDiscovery(Sources sources) : sources_(std::move(sources)) {}

fs::path InstallDiscovery::run_discovery() const {
  const registry::Registry& registry = *sources_.registry;
  // The steps are wrapped as callables so that each runs only if those before it found nothing.
  // They capture locals by reference and must not outlive this call.
  const std::function<std::optional<fs::path>()> steps[] = {
      [&] { return from_env(sources_.env); },
      [&] { return from_registry(registry); },
      [&] { return from_com_progid(registry); },
      [&] { return from_program_files(sources_.env); },
  };
  for (const auto& step : steps) {
    try {
      if (auto found = step()) return *found;
    } catch (const std::exception&) {
      // A failing step counts as having found nothing; the next one runs.
    }
  }
  // The fallback takes the same normalisation as the paths found by the steps, and is returned
  // without any existence test.
  return as_path(sources_.legacy_fallback.string());
}

fs::path InstallDiscovery::discover_bin_dir() {
  {
    std::lock_guard lock(mutex_);
    if (cache_) return *cache_;
  }
  // Runs unlocked, so slow file-system or registry reads do not block other callers or
  // reset_cache.
  fs::path found = run_discovery();
  std::lock_guard lock(mutex_);
  // Another thread may have stored its answer meanwhile; keeping that one gives both callers the
  // same path. A reset made during the discovery does not cancel it, so its result may still be
  // stored afterwards.
  if (!cache_) cache_ = std::move(found);
  return *cache_;
}

fs::path InstallDiscovery::discover_install_root() { return install_root_of(discover_bin_dir()); }

fs::path InstallDiscovery::discover_interop_candidate() {
  return interop_candidate_of(discover_install_root());
}

void InstallDiscovery::reset_cache() {
  std::lock_guard lock(mutex_);
  cache_.reset();
}

InstallSnapshot InstallDiscovery::describe() {
  // The cached folder may predate the current environment, so bin_dir and zuraza_bin_env can
  // disagree until reset_cache is called.
  const fs::path bin = discover_bin_dir();
  std::error_code ec;
  const bool exists = fs::exists(bin, ec) && !ec;
  const fs::path root = install_root_of(bin);
  return {bin.string(), exists ? "True" : "False", root.string(), interop_candidate_of(root).string(),
          sources_.env(ZURAZA_BIN).value_or("")};
}

InstallDiscovery& process_discovery() {
  // Built on the first call with the default sources; the language makes that initialisation safe
  // when several threads arrive at once.
  static InstallDiscovery discovery;
  return discovery;
}

fs::path discover_bin_dir() { return process_discovery().discover_bin_dir(); }
fs::path discover_install_root() { return process_discovery().discover_install_root(); }
fs::path discover_interop_candidate() { return process_discovery().discover_interop_candidate(); }
void reset_cache() { process_discovery().reset_cache(); }
InstallSnapshot describe() { return process_discovery().describe(); }

}  // namespace brevane::zuraza_install
