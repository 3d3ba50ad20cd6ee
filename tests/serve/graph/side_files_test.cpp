/*
 * Checks the readers of the line-based side files and the one-value cache that can hold their
 * results. A reader turns a path into groups, records or symbols, read_for_cache wraps that result
 * with a keep flag, and SingleEntryCache stores it when the flag is set. For these readers a
 * missing file means no data, while a folder in place of a file raises std::system_error. Rows of
 * the wrong shape are skipped by the group readers but make the symbol reader fail, so the two
 * must not be treated alike.
 */
#include "serve/graph/cast_groups.h"
#include "serve/graph/kb_lines.h"
#include "serve/graph/single_entry_cache.h"
#include "serve/graph/validated_symbols.h"

#include "graph_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace serve::graph_search {
namespace {

using fixture::group;
using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Shared input for the group tests. Part, Zed and Lower have two distinct interfaces and form
// groups; Single has one and survives as a record alone. The blank lines at the end must be
// ignored.
const std::string GROUPS = group("Part", {"A", "A", "B"}) +                                  // repeats removed
                           "{\"coclass\": broken\n" +                                        // not JSON: skipped
                           "[\"A\", \"Q\"]\n" + "\"text\"\n" +                               // not objects: skipped
                           R"({"coclass":"Single","interfaces":["A"]})" "\n" +               // a record, no group
                           R"({"coclass":"Empty","interfaces":[]})" "\n" +                   // neither
                           R"({"coclass":"Null","interfaces":null})" "\n" + R"({"library":"L"})" "\n" +
                           group("Zed", {"A", "Z"}) + group("Lower", {"a", "B"}) + "\n  \n";

// Dumping the fields as JSON keeps strings quoted, so an absent library shows up as a bare null
// and cannot be confused with the text "null".
std::vector<std::string> record_names(const CoclassGroupRecords& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.coclass.dump() + "/" + record.library.dump());
  return out;
}

TEST(CastGroupsTest, GroupsAndCounts) {
  TempDir dir;
  const auto groups = read_cast_groups(dir.write("cast_groups.jsonl", GROUPS));
  EXPECT_THAT(groups.groups, ElementsAre(ElementsAre("A", "B"), ElementsAre("A", "Z"), ElementsAre("a", "B")));
  // Part and Zed make two. The repeated A inside Part counts once, and Single adds nothing because
  // it is not a group.
  EXPECT_EQ(groups.count_of("A"), 2);
  EXPECT_EQ(groups.count_of("a"), 1);  // names are case-sensitive
  EXPECT_EQ(groups.count_of("B"), 2);
  // Q occurs only in the array row, which is skipped as a whole.
  EXPECT_EQ(groups.count_of("Q"), 0);
}

TEST(CastGroupsTest, RecordsKeepSingleInterfaceRows) {
  TempDir dir;
  const auto records = read_cast_group_records(dir.write("cast_groups.jsonl", GROUPS));
  // One interface is enough for a record, so Single stays with a null library, while the rows with
  // empty, null or absent interfaces are dropped.
  EXPECT_THAT(record_names(records),
              ElementsAre(R"("Part"/"kAPI7")", R"("Single"/null)", R"("Zed"/"kAPI7")", R"("Lower"/"kAPI7")"));
  EXPECT_THAT(records[0].interfaces, ElementsAre("A", "B"));
  EXPECT_THAT(records[1].interfaces, ElementsAre("A"));
}

TEST(CastGroupsTest, CoImplementationMapIsSymmetricAndUnfiltered) {
  TempDir dir;
  std::string text = GROUPS;
  // Puts IHub into 50 groups, far above the threshold of 10 that the cast bridge tests use.
  for (int i = 0; i < 50; ++i) text += group("Hub" + std::to_string(i), {"IHub", "I" + std::to_string(i)});
  const auto coimpl = coimpl_from(read_cast_groups(dir.write("cast_groups.jsonl", text)));
  EXPECT_THAT(coimpl.at("A"), ElementsAre("B", "Z"));
  // A comes from Part and a from Lower; the neighbours are sorted by byte value, so upper case
  // comes first.
  EXPECT_THAT(coimpl.at("B"), ElementsAre("A", "a"));
  EXPECT_THAT(coimpl.at("Z"), ElementsAre("A"));
  EXPECT_FALSE(coimpl.contains("Q"));
  EXPECT_EQ(coimpl.at("IHub").size(), 50u);  // no hub threshold here
}

TEST(CastGroupsTest, MissingFileIsNoDataAndFailuresThrow) {
  TempDir dir;
  EXPECT_THAT(read_cast_groups(dir.path() / "absent.jsonl").groups, IsEmpty());
  EXPECT_THAT(read_cast_group_records(dir.path() / "absent.jsonl"), IsEmpty());
  // A folder exists but cannot be read as a file, which sets a read failure apart from a missing
  // file.
  std::filesystem::create_directories(dir.path() / "folder.jsonl");
  EXPECT_THROW(read_cast_groups(dir.path() / "folder.jsonl"), std::system_error);
  // The byte C3 opens a two-byte UTF-8 sequence that the closing quote cuts short. Unlike a line
  // of broken JSON, which is skipped, this fails the whole read although the first row is good.
  const auto bad = dir.write("bad.jsonl", group("P", {"A", "B"}) + "{\"coclass\":\"\xc3\"}\n");
  EXPECT_THROW(read_cast_groups(bad), kb::KnowledgeBaseFormatError);
  EXPECT_THROW(read_cast_group_records(bad), kb::KnowledgeBaseFormatError);
}

TEST(ValidatedSymbolsTest, TakesOwnerMemberSymbolsOfPassedRuns) {
  TempDir dir;
  const auto path = dir.write("validation_results.jsonl",
                              R"({"result":"ok","message":"IPart7.Update worked, IPart7.Update again"})" "\n"
                              R"({"result":"OK","message":"IShouting.Member"})" "\n"
                              R"({"result":"fail","message":"IFailed.Member"})" "\n"
                              R"({"message":"INoResult.Member"})" "\n"
                              R"({"result":"ok","message":"xIGlued.Member _IUnder.Score 7ISeven.Up"})" "\n"
                              R"({"result":"ok","message":"IChain.Member.Further and IDoc3D.Top_Part;"})" "\n"
                              R"({"result":"ok","message":"яIGlued.Cyrillic IAfter.Cyr"})" "\n"
                              R"({"result":"ok","message":"Live runner pass job=job_0123 code=abc hosted=http://127.0.0.1:1"})" "\n"
                              R"({"result":"ok","message":null})" "\n"
                              R"({"result":"ok"})" "\n"
                              "not json\n\n");
  // The result must be exactly "ok". A symbol may not start right after a letter, digit or
  // underscore, and the Cyrillic letter counts as a letter too. IChain.Member.Further is cut to
  // its first two parts, and the repeated IPart7.Update is kept once.
  EXPECT_THAT(read_validated_symbols(path),
              UnorderedElementsAre("IPart7.Update", "IChain.Member", "IDoc3D.Top_Part", "IAfter.Cyr"));
}

TEST(ValidatedSymbolsTest, MissingFileIsEmptyAndBadRowsThrow) {
  TempDir dir;
  EXPECT_THAT(read_validated_symbols(dir.path() / "absent.jsonl"), IsEmpty());
  // A null or absent message is accepted, as the test above shows, but a numeric message or a row
  // that is not an object fails the read.
  for (const std::string& bad : {std::string("[1]\n"), std::string(R"({"result":"ok","message":42})" "\n")}) {
    EXPECT_THROW(read_validated_symbols(dir.write("v.jsonl", bad)), kb::KnowledgeBaseFormatError) << bad;
  }
  std::filesystem::create_directories(dir.path() / "folder.jsonl");
  EXPECT_THROW(read_validated_symbols(dir.path() / "folder.jsonl"), std::system_error);
}

TEST(SingleEntryCacheTest, KeepsTheFirstKeptValueAndRetriesOtherwise) {
  SingleEntryCache<int> cache;
  int fills = 0;
  // Builds a fill whose value is the number of fills run so far, so a result tells which fill
  // produced it. The flag is captured by copy because the parameter is gone by the time the inner
  // lambda runs.
  const auto fill = [&](bool keep) {
    return [&, keep] {
      ++fills;
      return Fill<int>{std::make_shared<const int>(fills), keep};
    };
  };
  // The exception reaches the caller and leaves the cache empty and usable. This fill does not
  // touch the counter, so the next one returns 1.
  EXPECT_THROW(cache.get([]() -> Fill<int> { throw std::runtime_error("read failed"); }), std::runtime_error);
  EXPECT_EQ(*cache.get(fill(false)), 1);  // served, not kept
  const auto kept = cache.get_entry(fill(true));
  EXPECT_EQ(*kept.value, 2);
  EXPECT_TRUE(kept.keep);
  EXPECT_EQ(cache.get(fill(true)), kept.value);  // the same shared object
  // The last get found the kept value 2 and did not run its fill; otherwise the count would be 3.
  EXPECT_EQ(fills, 2);
}

TEST(SingleEntryCacheTest, ReadErrorsAreServedButNotKept) {
  TempDir dir;
  const auto groups = dir.write("cast_groups.jsonl", group("P", {"A", "B"}));
  std::filesystem::create_directories(dir.path() / "folder.jsonl");

  const auto read = read_for_cache<CastGroups>(read_cast_groups, groups);
  EXPECT_TRUE(read.keep);
  EXPECT_EQ(read.value->groups.size(), 1u);
  const auto missing = read_for_cache<CastGroups>(read_cast_groups, dir.path() / "absent.jsonl");
  EXPECT_TRUE(missing.keep);  // a missing file is an answer: no data
  // The read error is turned into an empty value marked as not to be kept, so a later call can try
  // again.
  const auto unreadable = read_for_cache<ValidatedSymbols>(read_validated_symbols, dir.path() / "folder.jsonl");
  EXPECT_FALSE(unreadable.keep);
  EXPECT_THAT(*unreadable.value, IsEmpty());
  const auto bad = dir.write("bad.jsonl", "[1]\n");
  // A badly shaped row is not treated like a read error: the exception passes through to the
  // caller.
  EXPECT_THROW(read_for_cache<ValidatedSymbols>(read_validated_symbols, bad), kb::KnowledgeBaseFormatError);
  // bytes that are not UTF-8: no data, kept like a missing file's
  const auto not_utf8 = dir.write("latin1.jsonl", group("P", {"A", "B"}) + "{\"coclass\": \"\xe9\"}\n");
  const auto groups_of_not_utf8 = read_for_cache<CastGroups>(read_cast_groups, not_utf8);
  EXPECT_TRUE(groups_of_not_utf8.keep);
  EXPECT_THAT(groups_of_not_utf8.value->groups, IsEmpty());

  // through a cache: the failed read is retried and the good one kept
  SingleEntryCache<CastGroups> cache;
  fs::path current = dir.path() / "folder.jsonl";
  // Captures the path variable by reference, so each run of the fill reads whatever path is
  // current at that moment.
  const auto fill = [&] { return read_for_cache<CastGroups>(read_cast_groups, current); };
  EXPECT_THAT(cache.get(fill)->groups, IsEmpty());
  current = groups;
  const auto kept = cache.get(fill);
  EXPECT_EQ(kept->groups.size(), 1u);
  current = dir.path() / "folder.jsonl";
  // The path is unreadable again, yet the good value comes back because the fill is no longer run.
  EXPECT_EQ(cache.get(fill), kept);
}

TEST(SingleEntryCacheTest, ConcurrentFirstCallsShareOneFill) {
  SingleEntryCache<int> cache;
  std::atomic<int> fills = 0;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const int>> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = cache.get([&] {
        ++fills;
        // Keeps the first fill running long enough for other threads to arrive meanwhile; with an
        // instant fill they would mostly find the value already stored.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Fill<int>{std::make_shared<const int>(42), true};
      });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fills.load(), 1);
  // Equal pointers show that the threads share one object, not merely the same number.
  for (const auto& value : seen) EXPECT_EQ(value, seen[0]);
}

}  // namespace
}  // namespace serve::graph_search
