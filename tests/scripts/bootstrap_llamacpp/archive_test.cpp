/*
 * Follows a release archive from extraction into a staging folder, through the choice of the
 * folder that holds the payload, to the merge into the target. The archives are built by
 * make_archive from listed members, so each case sets its own names, types and modes. Refused
 * members and unusable asset names end in FatalExit, whose text is compared. The last test joins
 * the steps through install_assets, with a local release server supplying the downloads.
 */
#include "scripts/bootstrap_llamacpp/archive.h"

#include "fakes/fake_servers.h"
#include "fakes/test_archives.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scripts::bootstrap_llamacpp {
namespace {

using testing_support::ArchiveFormat;
using testing_support::ArchiveMember;
using testing_support::make_archive;
using testing_support::TempDir;
using Type = ArchiveMember::Type;

fs::path archive_file(const TempDir& dir, const std::string& name, ArchiveFormat format,
                      const std::vector<ArchiveMember>& members) {
  return dir.write(name, make_archive(format, members));
}

// Counts regular files only, so empty folders left by an extraction are ignored. The iterator
// throws if the folder does not exist, so callers need it to have been created.
std::size_t files_below(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

TEST(Extract, BothFormatsKeepTheExecutableBit) {
  TempDir dir;
  // The upper-case suffix and the short form .tgz are deliberate: both have to be recognised as
  // their formats.
  for (auto [format, name] : {std::pair{ArchiveFormat::zip, "a.ZIP"}, std::pair{ArchiveFormat::tar_gz, "a.tgz"}}) {
    const auto archive = archive_file(dir, name, format,
                                      {{"build/bin/llama-server", "#!/bin/sh\n", Type::file, "", 0755},
                                       {"build/bin/libggml.so", "lib"},
                                       {"a/../b.txt", "inside"}});
    const auto staging = dir.path() / ("x" + std::string(name));
    _extract(archive, staging);
    const auto server = staging / "build" / "bin" / "llama-server";
    ASSERT_TRUE(fs::exists(server)) << name;
    // Masks out the owner's execute bit, which the 0755 of the member sets. Losing it would leave
    // a program that cannot be started.
    EXPECT_NE(fs::status(server).permissions() & fs::perms::owner_exec, fs::perms::none);
    // A ".." inside a name is accepted as long as the result stays in the staging folder:
    // a/../b.txt comes down to b.txt.
    EXPECT_EQ(testing_support::read_file(staging / "b.txt"), "inside");
  }
}

TEST(Extract, UnsafeMembersRefuseTheWholeArchive) {
  struct Case {
    ArchiveFormat format;
    std::vector<ArchiveMember> members;
    std::string message;
  };
  // Stands first in every archive, so an extraction that wrote members as it met them and stopped
  // at the bad one would leave ok.txt behind and fail the file count below.
  const ArchiveMember harmless{"ok.txt", "fine"};
  // The ../link case breaks two rules, as it is a symlink and also climbs out. Its expected
  // message is about the path, so the path is checked before the member type.
  const std::vector<Case> cases = {
      {ArchiveFormat::zip, {harmless, {"../x.dll", "evil"}}, "unsafe archive path: ../x.dll"},
      {ArchiveFormat::zip, {harmless, {"/tmp/abs.dll", "evil"}}, "unsafe archive path: /tmp/abs.dll"},
      {ArchiveFormat::tar_gz, {harmless, {"a/../../up.txt", "evil"}}, "unsafe archive path: a/../../up.txt"},
      {ArchiveFormat::tar_gz, {harmless, {"lib.so", "", Type::symlink, "/etc/passwd"}}, "unsafe archive member type: lib.so"},
      {ArchiveFormat::tar_gz, {harmless, {"../link", "", Type::symlink, "x"}}, "unsafe archive path: ../link"},
      {ArchiveFormat::tar_gz, {harmless, {"hard", "", Type::hardlink, "ok.txt"}}, "unsafe archive member type: hard"},
      {ArchiveFormat::tar_gz, {harmless, {"pipe", "", Type::fifo}}, "unsafe archive member type: pipe"},
      // Links in zip archives are refused as in tar archives.
      {ArchiveFormat::zip, {harmless, {"bin/llama-server", "", Type::symlink, "/bin/sh"}},
       "unsafe archive member type: bin/llama-server"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto archive = archive_file(dir, c.format == ArchiveFormat::zip ? "a.zip" : "a.tar.gz", c.format, c.members);
    // Lies two levels down so that a name climbing one level out still lands under stage, where
    // files_below would count it: a/../../up.txt would become stage/up.txt.
    const auto staging = dir.path() / "stage" / "extract0";
    try {
      _extract(archive, staging);
      FAIL() << c.message;
    } catch (const FatalExit& refused) {
      EXPECT_EQ(refused.what(), c.message);
    }
    EXPECT_EQ(files_below(dir.path() / "stage"), 0u) << c.message;
    EXPECT_FALSE(fs::exists(dir.path() / "x.dll"));
    EXPECT_FALSE(fs::exists(dir.path() / "stage" / "up.txt"));
  }
  TempDir dir;
  EXPECT_THROW(_extract(dir.write("broken.zip", "not an archive"), dir.path() / "s"), std::runtime_error);
  // The content is a valid zip archive, so the refusal comes from the suffix of the file name, not
  // from the bytes.
  EXPECT_THROW(_extract(dir.write("a.tar.xz", make_archive(ArchiveFormat::zip, {{"a", "b"}})), dir.path() / "t"),
               std::runtime_error);
}

TEST(PayloadRoot, BinaryFolderThenLibraryFolderThenSingleFolder) {
  TempDir dir;
  dir.write("one/build/bin/llama-server.exe", "");
  dir.write("one/LICENSE", "");
  // The folder of the server program wins, even with another file at the top of the tree.
  EXPECT_EQ(_payload_root(dir.path() / "one"), dir.path() / "one" / "build" / "bin");
  dir.write("two/z/libz.so", "");
  dir.write("two/a/libx.so.1", "");
  dir.write("two/b/ggml.dll", "");
  // No server program here, so a library decides. The chosen b is neither the folder written
  // first, z, nor the first by name, a, whose only file ends in .so.1.
  EXPECT_EQ(_payload_root(dir.path() / "two"), dir.path() / "two" / "b");
  dir.write("three/pkg/readme.txt", "");
  // With neither program nor library, a lone subfolder is entered. In the next case top.txt lies
  // beside the subfolder, and the root itself is kept.
  EXPECT_EQ(_payload_root(dir.path() / "three"), dir.path() / "three" / "pkg");
  dir.write("four/pkg/readme.txt", "");
  dir.write("four/top.txt", "");
  EXPECT_EQ(_payload_root(dir.path() / "four"), dir.path() / "four");
}

TEST(CopytreeMerge, OverwritesSameNamesAndKeepsOthers) {
  TempDir dir;
  dir.write("dst/old.dll", "old");
  dir.write("dst/llama-server", "v1");
  dir.write("src/llama-server", "v2");
  dir.write("src/sub/new.so", "new");
  // A folder without files is not carried over, as the last check shows; sub appears in the target
  // because it holds new.so.
  fs::create_directories(dir.path() / "src" / "empty");
  _copytree_merge(dir.path() / "src", dir.path() / "dst");
  EXPECT_EQ(testing_support::read_file(dir.path() / "dst" / "llama-server"), "v2");
  EXPECT_EQ(testing_support::read_file(dir.path() / "dst" / "old.dll"), "old");
  EXPECT_EQ(testing_support::read_file(dir.path() / "dst" / "sub" / "new.so"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "dst" / "empty"));
}

TEST(AssetFileName, OnlyOnePlainPathComponent) {
  EXPECT_EQ(_asset_file_name(1, "llama-b1-bin-ubuntu-x64.tar.gz"), "asset1_llama-b1-bin-ubuntu-x64.tar.gz");
  // The backslash and the drive colon are refused too, although both are ordinary characters in a
  // Linux file name. The asset0_ prefix does not rescue a bad name, not even an empty one.
  for (const std::string bad : {"../x.zip", "a/b.zip", "..", ".", "", "a\\b.zip", "C:x.zip"}) {
    EXPECT_THROW(_asset_file_name(0, bad), FatalExit) << bad;
  }
}

TEST(InstallAssets, EachArchiveInTurnIntoTheTarget) {
  testing_support::FakeReleaseServer server;
  server.set_release("b1", "", {{.name = "build.tar.gz",
                                 .bytes = make_archive(ArchiveFormat::tar_gz, {{"bin/llama-server", "x", Type::file, "", 0755}})},
                                {.name = "runtime.zip", .bytes = make_archive(ArchiveFormat::zip, {{"rt/libcudart.so", "rt"}})},
                                {.name = "docs.zip", .bytes = make_archive(ArchiveFormat::zip, {{"README", "r"}})}});
  TempDir dir;
  // Size 0 with no digest means nothing is known to compare against: the archives are not empty,
  // yet they install.
  auto asset = [&](const std::string& name) { return AssetRecord{name, server.base() + "/dl/" + name, 0, std::nullopt}; };
  ::testing::internal::CaptureStderr();
  // The payload folder of the first archive is bin, so the program lands directly in t. The second
  // has no program, so its library folder rt is the payload and libcudart.so lands beside it. An
  // archive without the program is accepted when another one supplies it.
  EXPECT_EQ(install_assets({asset("build.tar.gz"), asset("runtime.zip")}, dir.path() / "t"), dir.path() / "t" / "llama-server");
  EXPECT_TRUE(fs::exists(dir.path() / "t" / "libcudart.so"));
  try {
    install_assets({asset("docs.zip")}, dir.path() / "empty");
    FAIL();
  } catch (const FatalExit& missing) {
    EXPECT_THAT(missing.what(), ::testing::StartsWith("llama-server not found after extracting into "));
  }
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace scripts::bootstrap_llamacpp
