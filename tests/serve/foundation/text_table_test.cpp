/*
 * Adds texts to a table that hands out consecutive ids from 0 and checks the way back, from id to
 * text and from text to id. A repeated text gets its earlier id and is flagged as not new. Both
 * directions must survive shrink_to_fit.
 */
#include "serve/foundation/text_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace serve {
namespace {

TEST(TextTableTest, EachTextOnceWithItsFirstId) {
  TextTable table;
  const std::vector<std::string> texts = {"IPart7", "", "IApplication", "IPart7", "iPart7", "", "IPart"};
  std::vector<std::uint32_t> ids;
  std::vector<bool> added;
  for (const auto& text : texts) {
    const auto [id, is_new] = table.add(text);
    ids.push_back(id);
    added.push_back(is_new);
  }
  // The second IPart7 gets 0 again, iPart7 differs in case and gets 3, and the empty text is a
  // text like others with id 1.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2, 0, 3, 1, 4}));
  EXPECT_EQ(added, (std::vector<bool>{true, true, true, false, true, false, true}));
  table.shrink_to_fit();
  ASSERT_EQ(table.size(), 5u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(table.text(ids[i]), texts[i]);
    EXPECT_EQ(table.find(texts[i]), ids[i]) << texts[i];
  }
  // These near misses are one character longer, in another case, a mere prefix, and led by a
  // blank.
  for (const std::string missing : {"IPart71", "ipart7", "I", " IPart7"}) {
    EXPECT_EQ(table.find(missing), TextTable::NONE) << missing;
  }
}

// Growing past many rehashes and shrinking keep every id and lookup.
TEST(TextTableTest, ManyTextsKeepTheirIdsThroughGrowthAndShrinking) {
  TextTable table;
  // An empty text that was never added must not be mistaken for an unused slot.
  EXPECT_EQ(table.find(""), TextTable::NONE);
  for (std::uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(table.add("name" + std::to_string(i)).first, i);
  table.shrink_to_fit();
  for (std::uint32_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(table.find("name" + std::to_string(i)), i);
    ASSERT_EQ(table.text(i), "name" + std::to_string(i));
  }
  EXPECT_EQ(table.find("name5000"), TextTable::NONE);
}

}  // namespace
}  // namespace serve
