/*
 * Makes real changes in a temporary folder and asks the watch whether its path may now lead
 * somewhere else. The order of calls matters: the watch reports a change until arm() is called,
 * stays quiet while the path is undisturbed, and has to be armed again after a report. Paths it
 * cannot follow keep reporting a change, which costs the caller a recheck but hides nothing.
 */
#include "serve/foundation/path_watch.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using serve::events::PathWatch;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// tmp/a/b/log.jsonl, with the folders and the file in place.
fs::path make_log(const TempDir& tmp) { return tmp.write("a/b/log.jsonl", "line\n"); }

}  // namespace

TEST(PathWatch, ReportsEachChangeOnTheWayToThePath) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path& root, const fs::path& log)>>> changes = {
      {"file moved", [](const fs::path& root, const fs::path& log) { fs::rename(log, root / "log.1"); }},
      {"file deleted", [](const fs::path&, const fs::path& log) { fs::remove(log); }},
      {"file replaced",
       [](const fs::path& root, const fs::path& log) {
         // The new file is renamed over the log, so the path exists before and after and yet names
         // a different file.
         std::ofstream(root / "other") << "x";
         fs::rename(root / "other", log);
       }},
      {"folder renamed", [](const fs::path& root, const fs::path&) { fs::rename(root / "a/b", root / "a/b.1"); }},
      {"folder's parent renamed", [](const fs::path& root, const fs::path&) { fs::rename(root / "a", root / "a.1"); }},
      {"folder deleted and made again",
       [](const fs::path& root, const fs::path&) {
         // The folder is back under its old name when the watch is asked, so comparing names alone
         // would miss that it is a new folder.
         fs::remove_all(root / "a/b");
         fs::create_directories(root / "a/b");
       }},
  };
  for (const auto& [name, change] : changes) {
    TempDir tmp;
    const fs::path log = make_log(tmp);
    PathWatch watch(log);
    EXPECT_TRUE(watch.may_have_changed()) << name << ": before it is armed";
    watch.arm();
    // Without this check a watch that reported a change all the time would pass the next one.
    EXPECT_FALSE(watch.may_have_changed()) << name;
    change(tmp.path(), log);
    EXPECT_TRUE(watch.may_have_changed()) << name;
    watch.arm();
    // In most cases the log no longer exists at this point, so arming must also work for a path
    // that is partly missing.
    EXPECT_FALSE(watch.may_have_changed()) << name << ": armed again";
  }
}

TEST(PathWatch, AMissingFolderIsWatchedForFromItsParent) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "a");
  PathWatch watch(tmp.path() / "a/b/log.jsonl");
  watch.arm();
  // A neighbour made in the same parent must be told apart from the awaited folder b by its name.
  fs::create_directories(tmp.path() / "a/c");
  EXPECT_FALSE(watch.may_have_changed());
  fs::create_directories(tmp.path() / "a/b");
  EXPECT_TRUE(watch.may_have_changed());
}

TEST(PathWatch, ChangesBesideThePathAreNotReported) {
  TempDir tmp;
  const fs::path log = make_log(tmp);
  PathWatch watch(log);
  watch.arm();
  // Appending alters the contents but not which file the path names, so it does not count as a
  // change.
  std::ofstream(log, std::ios::app) << "appended\n";
  // There is one neighbour at each folder level; the last begins with the log's whole name, so a
  // prefix comparison would wrongly match it.
  for (const fs::path& beside : {tmp.path() / "x", tmp.path() / "a/x", tmp.path() / "a/b/log.jsonl.1"}) {
    std::ofstream(beside) << "x";
    fs::rename(beside, beside.string() + ".moved");
    fs::remove(beside.string() + ".moved");
  }
  EXPECT_FALSE(watch.may_have_changed());
}

TEST(PathWatch, PathsThatCannotBeWatchedAlwaysReportAChange) {
  TempDir tmp;
  const fs::path log = make_log(tmp);
  fs::create_directory_symlink(tmp.path() / "a", tmp.path() / "linked");
  fs::create_symlink(log, tmp.path() / "a/b/link.jsonl");
  // The four are a relative path, a path with a parent step, a symlinked folder on the way and a
  // symlink as the last part.
  for (const fs::path& path : {fs::path("a/b/log.jsonl"), tmp.path() / "a/../a/b/log.jsonl",
                               tmp.path() / "linked/b/log.jsonl", tmp.path() / "a/b/link.jsonl"}) {
    PathWatch watch(path);
    watch.arm();
    EXPECT_TRUE(watch.may_have_changed()) << path;
  }
}
