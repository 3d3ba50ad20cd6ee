/*
 * Checks how request, session and job ids are minted and how ids supplied from outside are
 * cleaned. Minted ids are tested for their form, for uniqueness across threads and for
 * independence after a fork. Cleaning removes disallowed characters first, then limits the length,
 * and mints a fresh id when nothing is left; the helper that checks the minted form serves for
 * that case as well.
 */
#include "serve/foundation/ids.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace serve::ids;

namespace {

// prefix "_" then 24 lower-case hex digits, UUID4 version and variant digits.
void expect_minted(const std::string& id, const std::string& prefix) {
  // The length is asserted first because the checks below index positions 12 and 16 of the hex
  // part.
  ASSERT_EQ(id.size(), prefix.size() + 1 + 24) << id;
  EXPECT_EQ(id.substr(0, prefix.size() + 1), prefix + "_");
  const std::string hex = id.substr(prefix.size() + 1);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(hex[12], '4') << id;
  // The UUID variant sets the top two bits of this digit to 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << id;
}

}  // namespace

TEST(Ids, MintedIdsHaveTheirPrefixAndForm) {
  expect_minted(new_request_id(), "req");
  expect_minted(new_session_id(), "sess");
  expect_minted(new_job_id(), "job");
  EXPECT_EQ(new_request_id().size(), 28u);
  EXPECT_EQ(new_session_id().size(), 29u);
}

TEST(Ids, MintedIdsAreUniqueAcrossThreads) {
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Ids are gathered without the lock and merged once at the end, so the threads really mint
      // at the same time.
      std::vector<std::string> mine;
      for (int i = 0; i < 2000; ++i) mine.push_back(new_request_id());
      std::lock_guard lock(mutex);
      seen.insert(mine.begin(), mine.end());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 8000u);
}

// A child forked while the parent holds unused random bytes mints ids of its
// own, not the ones the parent mints next.
TEST(Ids, AForkedChildDoesNotRepeatTheParentsIds) {
  (void)new_request_id();  // the parent holds a drawn block now
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the rest of the test program nor flushes
  // buffers copied from the parent.
  if (child == 0) {
    const std::string id = new_request_id();
    const bool whole = ::write(pipe_fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(whole ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  const std::string parent = new_request_id();
  std::string from_child(64, '\0');
  // The parent has closed its own write end by now, so if the child dies without writing, this
  // read returns 0 instead of blocking forever.
  const ssize_t n = ::read(pipe_fds[0], from_child.data(), from_child.size());
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_GT(n, 0);
  from_child.resize(static_cast<std::size_t>(n));
  expect_minted(from_child, "req");
  EXPECT_NE(from_child, parent);
}

TEST(Ids, SanitizeFallsBackToMintedId) {
  // Besides missing and blank values, the list holds texts made up solely of disallowed
  // characters, which are empty after cleaning.
  const std::optional<std::string_view> empty_values[] = {std::nullopt, "", "   ", "\t\n", "привет/?", "//??"};
  for (const auto& value : empty_values) expect_minted(sanitize(value, "sess"), "sess");
}

TEST(Ids, SanitizeKeepsAllowedCharacters) {
  // Disallowed characters are dropped, not replaced: "id-ы-é-1" loses both letters with all their
  // bytes and keeps its three hyphens.
  const std::pair<std::string, std::string> cases[] = {
      {"abc def", "abcdef"},
      {"  Ab_.:-9  ", "Ab_.:-9"},
      {"req_0123456789abcdef01234567", "req_0123456789abcdef01234567"},
      {"id-ы-é-1", "id---1"},
      {"a/b?c", "abc"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(sanitize(value, "req"), expected) << value;

  const std::string minted = new_session_id();
  EXPECT_EQ(sanitize(minted, "sess"), minted);
}

TEST(Ids, SanitizeCutsAfterRemoval) {
  EXPECT_EQ(sanitize(std::string(300, 'x'), "req"), std::string(128, 'x'));

  std::string mixed;
  std::string expected;
  for (int i = 0; i < 150; ++i) {
    // Each round of 15 drops 4 characters, so 150 characters lose 40 and keep 110. Cutting the raw
    // text at 128 before the removal would lose letters from the end.
    if (i % 15 < 4) {
      mixed += '/';  // 40 disallowed in all
    } else {
      const char c = static_cast<char>('a' + i % 26);
      mixed += c;
      expected += c;
    }
  }
  ASSERT_EQ(expected.size(), 110u);
  EXPECT_EQ(sanitize(mixed, "req"), expected);
}
