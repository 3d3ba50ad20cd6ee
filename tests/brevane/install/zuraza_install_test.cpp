/*
 * Checks how the Bin folder of an installation is found, first through the small parsing helpers,
 * then step by step, then through the whole chain. Each test builds real folders in a TempDir,
 * names them in a FakeRegistry or an environment map, and compares the path that comes back. A
 * folder counts when it holds a marker file, and the steps run in a fixed order: ZURAZA_BIN,
 * registry keys, COM registration, program folders, fallback path. InstallDiscovery keeps its
 * first answer until reset_cache, so tests that change the surroundings have to reset it to see
 * the change.
 */
#include "brevane/install/zuraza_install.h"

#include "brevane/install/fake_registry.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace brevane::zuraza_install;
using brevane::registry::Hive;
using brevane::registry::ValueType;
using brevane::runtime::env_from_map;
using testing_support::EnvGuard;
using testing_support::FakeRegistry;
using testing_support::TempDir;

namespace {

// Only the path below a hive; the tests use it under current_user as well as local_machine.
const std::string HKLM_ROOT = "SOFTWARE\\TARVELIN\\ZURAZA-3D";
const std::string WOW_ROOT = "SOFTWARE\\WOW6432Node\\TARVELIN\\ZURAZA-3D";
const std::string CLSID = "{11111111-2222-3333-4444-555555555555}";

// Creates `relative` below `dir` as a Bin folder holding `marker`.
fs::path make_bin(const TempDir& dir, const std::string& relative, const std::string& marker = "kAPI7.tlb") {
  // write returns the path of the marker file, so its parent is the Bin folder. The marker can be
  // empty, because its presence is what counts.
  return dir.write(relative + "/" + marker, "").parent_path();
}

// The registry is handed on by address, so it has to outlive the returned object. The last field
// is the path that discovery returns when every step comes up empty.
InstallDiscovery discovery_over(const FakeRegistry& registry, std::map<std::string, std::string> env = {}) {
  return InstallDiscovery({env_from_map(std::move(env)), &registry, "/nonexistent/legacy/Bin"});
}

// Builds the two links that the COM step follows: the PROG_ID key leads to the CLSID, and the
// server key below that CLSID holds the command line. Pass another server_key to place the second
// link elsewhere.
void register_com(FakeRegistry& registry, const std::string& command_line,
                  const std::string& server_key = "CLSID\\" + CLSID + "\\LocalServer32") {
  registry.set(Hive::classes_root, std::string(PROG_ID) + "\\CLSID", "", CLSID);
  registry.set(Hive::classes_root, server_key, "", command_line);
}

// Runs the block with the working folder set to `dir`.
class ScopedCwd {
 public:
  // saved_ is initialised before the body changes the folder, so it holds the old one.
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  // The working folder belongs to the whole process, so this guard must not be used while other
  // threads resolve relative paths.
  fs::path saved_;
};

}  // namespace

TEST(VersionKey, ReadsVVersionsThenTheFirstNumber) {
  // A number after a v goes before a plain one, so "ZURAZA-3D v3 2024" gives {3, 0}. The minor
  // part needs digits right after the dot or underscore: "v21_1" gives {21, 1}, but "v22_SP1"
  // gives {22, 0}.
  const std::pair<const char*, VersionKey> cases[] = {
      {"ZURAZA-3D v22", {22, 0}},
      {"ZURAZA-3D V21_1", {21, 1}},
      {"v22_SP1", {22, 0}},
      {"v21.5", {21, 5}},
      {"23.0", {23, 0}},
      {"build 7_x", {7, 0}},
      {"Default", {0, 0}},
      {"", {0, 0}},
      // The product name's own digit is no version.
      {"ZURAZA-3D 2024", {2024, 0}},
      {"zuraza-3d 2023.1", {2023, 1}},
      {"ZURAZA-3D", {0, 0}},
      {"ZURAZA-3D v3 2024", {3, 0}},
      // Too large to read: no version.
      {"ZURAZA-3D 99999999999999999999", {0, 0}},
      {"bad \xff utf-8 v9", {9, 0}},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(version_key(name), key) << name;
  EXPECT_GT(version_key("22.0"), version_key("v21.5"));
  // Minor parts compare as numbers. Compared as text, "10" would sort before "9" and the older
  // version would win.
  EXPECT_GT(version_key("v21_10"), version_key("v21_9"));
}

TEST(LooksLikeBin, NeedsAnExistingFolderWithAMarker) {
  TempDir dir;
  EXPECT_TRUE(looks_like_bin(make_bin(dir, "a", "Zuraza.exe")));
  // Both spellings of the program name are accepted even where the file system tells letter case
  // apart.
  EXPECT_TRUE(looks_like_bin(make_bin(dir, "b", "zuraza.exe")));
  fs::create_directories(dir.path() / "c/kAPI7.tlb");  // a folder as marker counts
  EXPECT_TRUE(looks_like_bin(dir.path() / "c"));
  fs::create_directories(dir.path() / "empty");
  EXPECT_FALSE(looks_like_bin(dir.path() / "empty"));
  EXPECT_FALSE(looks_like_bin(dir.write("file", "")));
  EXPECT_FALSE(looks_like_bin(dir.path() / "missing"));
  // Needs the plain file written two checks above: a path that runs through a file has to give
  // false, not an exception.
  EXPECT_FALSE(looks_like_bin(dir.path() / "file" / "below"));
}

TEST(CandidateBins, FolderItselfThenItsBinChild) {
  TempDir dir;
  make_bin(dir, "root/Bin");
  // The marker is in the folder and again in its Bin child, so both qualify and their order can be
  // checked.
  make_bin(dir, "both");
  make_bin(dir, "both/Bin");
  EXPECT_EQ(candidate_bins_from_install_root(dir.path() / "root"), std::vector<fs::path>{dir.path() / "root/Bin"});
  // Given the Bin folder itself, the result is that folder alone, since there is no Bin/Bin below
  // it.
  EXPECT_EQ(candidate_bins_from_install_root(dir.path() / "root/Bin"),
            std::vector<fs::path>{dir.path() / "root/Bin"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(candidate_bins_from_install_root(dir.path() / "both"),
            (std::vector<fs::path>{dir.path() / "both", dir.path() / "both/Bin"}));
  EXPECT_TRUE(candidate_bins_from_install_root(dir.path() / "nothing").empty());
}

TEST(ServerExecutable, ParsesQuotedAndUnquotedCommandLines) {
  // A quoted command line gives the text between the quotes, an unquoted one the text up to the
  // first space. So the unquoted path with "Z 3D" in it comes out as C:\Z, and the COM step then
  // finds no program there.
  const std::pair<const char*, const char*> cases[] = {
      {R"("C:\Z 3D\Bin\zuraza.exe" /automation)", R"(C:\Z 3D\Bin\zuraza.exe)"},
      {R"("C:\Z\zuraza.exe")", R"(C:\Z\zuraza.exe)"},
      {R"(C:\Z 3D\Bin\zuraza.exe /automation)", R"(C:\Z)"},
      {R"(C:\Z\zuraza.exe)", R"(C:\Z\zuraza.exe)"},
      {R"("C:\Z\zuraza.exe /x)", R"(C:\Z\zuraza.exe /x)"},  // no closing quote
      {R"(""C:\Z\zuraza.exe")", R"(C:\Z\zuraza.exe)"},      // empty pair at the start
      {R"(""")", ""},
  };
  for (const auto& [line, exe] : cases) EXPECT_EQ(server_executable(line), exe) << line;
}

TEST(PathNormalisation, DropsTrailingAndRepeatedSeparators) {
  // A trailing separator would leave an empty last element, so filename() would be empty rather
  // than "Bin" and parent_path() would stay in the same folder. Finding the install root from the
  // folder name depends on its removal.
  EXPECT_EQ(as_path("/z/Bin/"), fs::path("/z/Bin"));
  // Path equality compares element by element and ignores doubled separators anyway; the dot
  // element is what would make these two differ.
  EXPECT_EQ(as_path("/z//./Bin"), fs::path("/z/Bin"));
  EXPECT_EQ(as_path(" /z "), fs::path(" /z "));  // not trimmed
  EXPECT_EQ(as_path("rel/"), fs::path("rel"));
  // The root's separator is the whole path and must survive the trimming.
  EXPECT_EQ(as_path("/"), fs::path("/"));
}

TEST(EnvStep, ZuarazaBinWinsUntestedAndUntrimmed) {
  FakeRegistry registry;
  // A competing entry that would be there to read if the variable did not settle the matter first.
  registry.set(Hive::local_machine, HKLM_ROOT + "\\v22", "Path", "/whatever");
  auto discovery = discovery_over(registry, {{"ZURAZA_BIN", "/nowhere/Bin/"}});
  InstallSnapshot snapshot = discovery.describe();
  EXPECT_EQ(registry.keys_opened(), 0) << "the registry is not read";
  // The folder is reported although it does not exist, with its trailing separator dropped.
  // zuraza_bin_env below keeps the raw text, separator included.
  EXPECT_EQ(snapshot.bin_dir, "/nowhere/Bin");
  EXPECT_EQ(snapshot.bin_exists, "False");
  EXPECT_EQ(snapshot.install_root, "/nowhere");
  EXPECT_EQ(snapshot.interop_candidate, "/nowhere/Libs/VuvodizAra/Bin/Client");
  EXPECT_EQ(snapshot.zuraza_bin_env, "/nowhere/Bin/");

  // A variable that is set but empty counts as unset, while surrounding blanks are kept as part of
  // the path.
  EXPECT_EQ(from_env(env_from_map({{"ZURAZA_BIN", ""}})), std::nullopt);
  EXPECT_EQ(from_env(env_from_map({{"ZURAZA_BIN", " /x "}})), fs::path(" /x "));
}

TEST(InstallRoot, FromTheBinFolderName) {
  // When the last folder is named Bin in any of these letter cases, the root is its parent;
  // otherwise the folder is its own root. The interop path is built on that root, so "/z/install"
  // keeps "install" in it.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/z/Bin", "/z", "/z/Libs/VuvodizAra/Bin/Client"},
      {"/z/BIN/", "/z", "/z/Libs/VuvodizAra/Bin/Client"},
      {"/z/bin", "/z", "/z/Libs/VuvodizAra/Bin/Client"},
      {"/z/install", "/z/install", "/z/install/Libs/VuvodizAra/Bin/Client"},
  };
  FakeRegistry registry;
  for (const auto& [bin, root, interop] : cases) {
    auto discovery = discovery_over(registry, {{"ZURAZA_BIN", bin}});
    EXPECT_EQ(discovery.discover_install_root(), fs::path(root)) << bin;
    EXPECT_EQ(discovery.discover_interop_candidate(), fs::path(interop)) << bin;
  }
}

TEST(RegistryStep, HighestVersionAcrossAllRoots) {
  TempDir dir;
  auto v21 = make_bin(dir, "v21/Bin");
  auto v22 = make_bin(dir, "v22/Bin");
  FakeRegistry registry;
  registry.set(Hive::local_machine, HKLM_ROOT + "\\ZURAZA-3D v21", "Path", (dir.path() / "v21").string());
  // The higher version is in the other hive and under another value name, so neither hive order
  // nor value name may outweigh the version.
  registry.set(Hive::current_user, HKLM_ROOT + "\\ZURAZA-3D v22", "InstallPath", (dir.path() / "v22").string());
  EXPECT_EQ(from_registry(registry), v22);
  EXPECT_EQ(registry.open_keys(), 0);
  // The bound of two leaves room for a root key and one subkey being read.
  EXPECT_LE(registry.most_keys_open(), 2) << "each key is closed when its reading ends";
}

TEST(RegistryStep, VersionOrderingOfSubkeyNames) {
  TempDir dir;
  auto a = make_bin(dir, "a/Bin");
  auto b = make_bin(dir, "b/Bin");
  auto c = make_bin(dir, "c/Bin");
  FakeRegistry registry;
  // A name with no version gives {0, 0}. It still takes part, but loses to {21, 5} and {22, 0}.
  registry.set(Hive::local_machine, HKLM_ROOT + "\\ZURAZA-3D", "Path", (dir.path() / "a").string());
  registry.set(Hive::local_machine, HKLM_ROOT + "\\v21.5", "Path", (dir.path() / "b").string());
  registry.set(Hive::local_machine, HKLM_ROOT + "\\22.0", "Path", (dir.path() / "c").string());
  EXPECT_EQ(from_registry(registry), c);
}

TEST(RegistryStep, TiesGoToTheFirstFound) {
  TempDir dir;
  auto first = make_bin(dir, "first/Bin");
  auto second = make_bin(dir, "second/Bin");
  auto itself = make_bin(dir, "itself");
  make_bin(dir, "itself/Bin");
  {
    FakeRegistry registry;  // root order
    // Written first, yet it must lose: with equal versions, the order in which the roots are
    // searched decides, not the order of insertion.
    registry.set(Hive::local_machine, WOW_ROOT + "\\v22", "Path", (dir.path() / "second").string());
    registry.set(Hive::local_machine, HKLM_ROOT + "\\v22", "Path", (dir.path() / "first").string());
    EXPECT_EQ(from_registry(registry), first);
  }
  {
    FakeRegistry registry;  // subkey order, then value-name order
    registry.set(Hive::local_machine, HKLM_ROOT + "\\v22 a", "InstallPath", (dir.path() / "second").string());
    // Path is consulted before InstallPath, although InstallPath was stored first.
    registry.set(Hive::local_machine, HKLM_ROOT + "\\v22 a", "Path", (dir.path() / "first").string());
    registry.set(Hive::local_machine, HKLM_ROOT + "\\v22 b", "PathToExe", (dir.path() / "other").string());
    EXPECT_EQ(from_registry(registry), first);
  }
  {
    FakeRegistry registry;  // the folder itself before its Bin child
    // Both "itself" and "itself/Bin" hold a marker and share the version of this one key, so only
    // the candidate order separates them.
    registry.set(Hive::local_machine, HKLM_ROOT + "\\v22", "Path", itself.string());
    EXPECT_EQ(from_registry(registry), itself);
  }
}

TEST(RegistryStep, ExePathsAndTrailingSeparatorsNameTheFolder) {
  TempDir dir;
  auto bin = make_bin(dir, "z/Bin", "zuraza.exe");
  FakeRegistry registry;
  const std::string key = HKLM_ROOT + "\\v22";
  // The stored name differs in letter case from the file on disk. This value and Path below lead
  // to the same Bin folder.
  registry.set(Hive::local_machine, key, "PathToExe", (bin / "ZURAZA.EXE").string());
  registry.set(Hive::local_machine, key, "Path", (dir.path() / "z").string() + "/");
  EXPECT_EQ(from_registry(registry), bin);

  FakeRegistry trailing;
  // Without the separator being dropped, the result would have an empty last element and compare
  // unequal to bin.
  trailing.set(Hive::local_machine, key, "Path", bin.string() + "/");
  EXPECT_EQ(from_registry(trailing), bin);
}

TEST(RegistryStep, SkipsValuesThatAreNotUsableText) {
  TempDir dir;
  auto good = make_bin(dir, "good/Bin");
  auto bad = make_bin(dir, "bad/Bin");
  const std::string key = HKLM_ROOT + "\\v30";
  const std::string expanding = HKLM_ROOT + "\\v29";
  FakeRegistry registry;
  // The folder named here does hold a marker, and v30 beats v10, so this value would win if its
  // type were not refused.
  registry.set(Hive::local_machine, key, "PathToExe", bad.string(), ValueType::other);  // number, multi-string
  registry.set(Hive::local_machine, key, "Path", " \t\n");
  registry.fail_value(Hive::local_machine, key, "InstallPath");
  registry.set(Hive::local_machine, expanding, "Path", "%ZROOT%/good");  // not expanded
  // The lowest version wins because nothing above it is usable. Registry text is trimmed, unlike
  // ZURAZA_BIN, and the expand_string type is accepted as text.
  registry.set(Hive::local_machine, HKLM_ROOT + "\\v10", "Path", "  " + good.string() + "  ",
               ValueType::expand_string);
  EXPECT_EQ(from_registry(registry), good);
}

TEST(RegistryStep, UnopenableKeysAndEnumerationErrors) {
  TempDir dir;
  auto kept = make_bin(dir, "kept/Bin");
  auto lost = make_bin(dir, "lost/Bin");
  FakeRegistry registry;
  // Points at a valid folder with a higher version than v5, so it would win if the refused key
  // were not skipped.
  registry.set(Hive::local_machine, HKLM_ROOT + "\\v40", "Path", (dir.path() / "lost").string());
  registry.refuse_open(Hive::local_machine, HKLM_ROOT + "\\v40");
  registry.set(Hive::local_machine, HKLM_ROOT + "\\v5", "Path", (dir.path() / "kept").string());
  registry.set(Hive::local_machine, HKLM_ROOT + "\\v50", "Path", (dir.path() / "lost").string());
  // Index 2 is the third subkey. The error ends the listing of this root, but v5, read before it,
  // stays a candidate.
  registry.fail_enumeration_at(Hive::local_machine, HKLM_ROOT, 2);  // v50 is never seen
  registry.refuse_open(Hive::current_user, HKLM_ROOT);
  EXPECT_EQ(from_registry(registry), kept);
  // Keys must be released on the failing paths too.
  EXPECT_EQ(registry.open_keys(), 0);

  EXPECT_EQ(from_registry(FakeRegistry()), std::nullopt);
  // Asks the real system registry, so this holds only on a machine where no such installation is
  // registered.
  EXPECT_EQ(from_registry(brevane::registry::system_registry()), std::nullopt);
}

TEST(ComStep, FindsTheServerExecutablesBinFolder) {
  TempDir dir;
  auto bin = make_bin(dir, "Z 3D/Bin", "zuraza.exe");
  const std::string exe = (bin / "zuraza.exe").string();
  struct Case {
    const char* name;
    std::string command_line;
    std::optional<fs::path> found;
  };
  // Each command line is trimmed and parsed, and the resulting file must exist: other.exe fails
  // although its folder holds a marker. The space in "Z 3D" is what cuts the unquoted line short.
  const Case cases[] = {
      {"quoted with arguments", "\"" + exe + "\" /automation", bin},
      {"opening quote only", "  \"" + exe + "  ", bin},
      {"unquoted, cut at the space", exe + " /automation", std::nullopt},
      {"missing executable", "\"" + (bin / "other.exe").string() + "\"", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    register_com(registry, c.command_line);
    EXPECT_EQ(from_com_progid(registry), c.found) << c.name;
    EXPECT_EQ(registry.open_keys(), 0) << c.name;
  }
}

TEST(ComStep, FallsBackToThe32BitServerKey) {
  TempDir dir;
  auto bin = make_bin(dir, "z/Bin");
  // The first server key names an existing program whose folder holds no marker.
  auto markerless = dir.write("plain/server.exe", "");
  FakeRegistry registry;
  register_com(registry, markerless.string());
  // The server file only has to exist, so the marker itself can play that part. An existing
  // program in a folder without a marker does not end the search; the 32-bit key is still tried.
  registry.set(Hive::classes_root, "WOW6432Node\\CLSID\\" + CLSID + "\\LocalServer32", "",
               "\"" + (bin / "kAPI7.tlb").string() + "\"");
  EXPECT_EQ(from_com_progid(registry), bin);

  FakeRegistry not_text;
  register_com(not_text, (bin / "kAPI7.tlb").string());
  // Replaces the usable command line just registered with a value that is not text, leaving
  // nothing to parse.
  not_text.set(Hive::classes_root, "CLSID\\" + CLSID + "\\LocalServer32", "", "x", ValueType::other);
  EXPECT_EQ(from_com_progid(not_text), std::nullopt);

  FakeRegistry no_clsid;
  // The server key alone is not enough: without the link from PROG_ID, its CLSID is unknown.
  no_clsid.set(Hive::classes_root, "CLSID\\" + CLSID + "\\LocalServer32", "", (bin / "kAPI7.tlb").string());
  EXPECT_EQ(from_com_progid(no_clsid), std::nullopt);
}

TEST(ProgramFilesStep, HighestVersionedProductFolder) {
  TempDir a, b;
  make_bin(a, "TARVELIN/ZURAZA-3D v21/Bin");
  auto v22 = make_bin(a, "TARVELIN/ZURAZA-3D v22/Bin");
  make_bin(a, "TARVELIN/zuraza-3d v30/Bin");            // other letter case
  fs::create_directories(a.path() / "TARVELIN/ZURAZA-3D v40/Bin");  // no marker
  make_bin(a, "TARVELIN/ZURAZA-3D v50");                  // no Bin child
  // v30, v40 and v50 would each beat v22, but one fails on letter case, one on the missing marker
  // and one on the missing Bin child. Unlike in the registry step, a marker in the product folder
  // itself does not count.
  EXPECT_EQ(from_program_files(env_from_map({{"ProgramFiles", a.path().string()}})), v22);

  // Equal versions: root order decides.
  auto tie = make_bin(b, "TARVELIN/My ZURAZA-3D v22 x/Bin");
  // An empty variable is passed over. Both remaining roots offer {22, 0}, and ProgramFiles(x86) is
  // searched before ProgramW6432. The product name may stand in the middle of the folder name.
  EXPECT_EQ(from_program_files(env_from_map({{"ProgramFiles", ""},
                                              {"ProgramFiles(x86)", b.path().string()},
                                              {"ProgramW6432", a.path().string()}})),
            tie);
  EXPECT_EQ(from_program_files(env_from_map({{"ProgramW6432", b.path().string() + "/nothing"}})), std::nullopt);
}

TEST(ProgramFilesStep, DefaultRootsWhenNoVariableIsSet) {
  TempDir dir;
  // Where a backslash is an ordinary character, "C:\Program Files (x86)" is a single folder name,
  // so it can be created below the temporary folder.
  auto bin = make_bin(dir, "C:\\Program Files (x86)/TARVELIN/ZURAZA-3D 2024/Bin");
  // Declared after dir, so the old working folder is restored before dir is destroyed.
  ScopedCwd cwd(dir.path());  // the default roots are relative paths here
  EXPECT_EQ(from_program_files(env_from_map({})),
            fs::path("C:\\Program Files (x86)/TARVELIN/ZURAZA-3D 2024/Bin"));
}

TEST(Discovery, StepsInOrderWithFailuresSkipped) {
  TempDir dir;
  auto registry_bin = make_bin(dir, "reg/Bin");
  auto com_bin = make_bin(dir, "com/Bin");
  auto files_bin = make_bin(dir, "pf/TARVELIN/ZURAZA-3D v1/Bin");
  FakeRegistry full;
  // Every source here carries version 1 or none, so the order of the steps decides, not a version.
  full.set(Hive::local_machine, HKLM_ROOT + "\\v1", "Path", registry_bin.string());
  register_com(full, (com_bin / "kAPI7.tlb").string());
  FakeRegistry com_only;
  register_com(com_only, (com_bin / "kAPI7.tlb").string());
  const std::map<std::string, std::string> files{{"ProgramFiles", (dir.path() / "pf").string()}};

  EXPECT_EQ(discovery_over(full, files).discover_bin_dir(), registry_bin);
  EXPECT_EQ(discovery_over(com_only, files).discover_bin_dir(), com_bin);
  // The temporary registry lives until the end of the full expression, long enough for the call.
  // Storing the discovery in a variable would leave it with a dangling pointer.
  EXPECT_EQ(discovery_over(FakeRegistry(), files).discover_bin_dir(), files_bin);
  // The fallback is returned without a check that it exists.
  EXPECT_EQ(discovery_over(FakeRegistry()).discover_bin_dir(), fs::path("/nonexistent/legacy/Bin"));

  // A registry that fails outright: both registry steps count as empty.
  struct BrokenRegistry : brevane::registry::Registry {
    bool available() const override { return true; }
    std::unique_ptr<brevane::registry::RegistryKey> open(Hive, const std::string&) const override {
      // The exception must not reach the caller of discover_bin_dir; the search goes on to the
      // program folders.
      throw brevane::registry::RegistryError("access denied");
    }
  } broken;
  InstallDiscovery over_broken({env_from_map(files), &broken, "/legacy"});
  EXPECT_EQ(over_broken.discover_bin_dir(), files_bin);
}

TEST(Discovery, CachesUntilResetWhileTheSnapshotReadsTheEnvironmentAnew) {
  TempDir dir;
  auto values = std::make_shared<std::map<std::string, std::string>>();
  (*values)["ZURAZA_BIN"] = make_bin(dir, "one/Bin").string();
  // The lambda shares ownership of the map, so later edits through values act as changes to the
  // environment behind the discovery's back.
  InstallDiscovery discovery({[values](const std::string& name) -> std::optional<std::string> {
                                auto it = values->find(name);
                                if (it == values->end()) return std::nullopt;
                                return it->second;
                              },
                              &brevane::registry::system_registry(), "/legacy"});
  EXPECT_EQ(discovery.discover_bin_dir(), dir.path() / "one/Bin");
  (*values)["ZURAZA_BIN"] = (dir.path() / "two/Bin").string();
  InstallSnapshot snapshot = discovery.describe();
  // One snapshot mixes both times: the folder comes from the cache, the variable's text is read
  // now.
  EXPECT_EQ(snapshot.bin_dir, (dir.path() / "one/Bin").string());
  EXPECT_EQ(snapshot.bin_exists, "True");
  EXPECT_EQ(snapshot.zuraza_bin_env, (dir.path() / "two/Bin").string());
  // Comparing the dumped text of an ordered object fixes the order of the keys as well as their
  // values.
  EXPECT_EQ(snapshot.to_json().dump(),
            nlohmann::ordered_json({{"bin_dir", snapshot.bin_dir},
                                    {"bin_exists", "True"},
                                    {"install_root", (dir.path() / "one").string()},
                                    {"interop_candidate", (dir.path() / "one/Libs/VuvodizAra/Bin/Client").string()},
                                    {"zuraza_bin_env", snapshot.zuraza_bin_env}})
                .dump());
  discovery.reset_cache();
  // "two/Bin" was not created; it is returned because the variable's folder is taken untested.
  EXPECT_EQ(discovery.discover_bin_dir(), dir.path() / "two/Bin");
  values->erase("ZURAZA_BIN");
  // An unset variable shows as empty text in the snapshot.
  EXPECT_EQ(discovery.describe().zuraza_bin_env, "");
}

TEST(Discovery, ConcurrentFirstCallsAgree) {
  TempDir dir;
  FakeRegistry registry;
  auto bin = make_bin(dir, "z/Bin");
  registry.set(Hive::local_machine, HKLM_ROOT + "\\v1", "Path", bin.string());
  auto discovery = discovery_over(registry);
  // Sized before the threads start, so the elements do not move and each thread writes only its
  // own slot.
  std::vector<fs::path> seen(8);
  std::vector<std::thread> threads;
  // The threads share one discovery whose cache is still empty, so their first calls may overlap.
  // Each must get the same path, derived from "z/Bin" through its root "z".
  for (auto& slot : seen) threads.emplace_back([&] { slot = discovery.discover_interop_candidate(); });
  // The slots may be read only after every writer has been joined.
  for (auto& thread : threads) thread.join();
  for (const auto& path : seen) EXPECT_EQ(path, dir.path() / "z/Libs/VuvodizAra/Bin/Client");
}

TEST(ProcessDiscovery, UsesTheProcessEnvironmentAndNoRegistry) {
  EXPECT_TRUE(fs::path(LEGACY_FALLBACK).is_absolute());
  EnvGuard env({{"ZURAZA_BIN", std::string("/srv/zuraza/Bin")}});
  // The free functions share a cache that outlives a single test, so an earlier result has to be
  // dropped before the new variable can take effect.
  reset_cache();
  EXPECT_EQ(discover_bin_dir(), fs::path("/srv/zuraza/Bin"));
  EXPECT_EQ(describe().install_root, "/srv/zuraza");
  // Keeps the made-up folder from being served to later callers in this process.
  reset_cache();
}
