/*
 * Checks how a designation typed by a person is reduced to a comparable form, how the year is cut
 * to get the node key, and which parts of a running text count as mentions. The two mention
 * patterns differ in strictness: the explicit one needs a prefix word, the loose one takes a bare
 * number.
 */
#include "serve/gost/gost_id.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace serve::gost_kb {
namespace {

struct NormCase {
  std::string input;
  std::string normalised;
  std::string node_key;
};

TEST(NormalizeGostId, CyrillicAndLatinFormsWithAndWithoutYear) {
  // The prefix must stand apart to be dropped, so ГОСТ2.104-68 keeps it. A single digit after the
  // dash is no year, so 2.104-1 is its own node key. Removing ЕСКД from inside the brackets leaves
  // (), and the year, no longer at the end, then stays in the key.
  const std::vector<NormCase> cases = {
      {"ГОСТ ISO 4032-2014", "ISO 4032-2014", "ISO 4032"},
      {"гост iso 4032-2014", "ISO 4032-2014", "ISO 4032"},
      {"ГОСТ Р ИСО 4014-2013", "Р ИСО 4014-2013", "Р ИСО 4014"},
      {"гост р исо 4014-2013", "р ИСО 4014-2013", "р ИСО 4014"},
      {"гост  2 . 104 - 68", "2.104-68", "2.104"},
      {"СПДС ГОСТ 21.101-97", "21.101-97", "21.101"},
      {"GOST_R_2.105-95", "R 2.105-95", "R 2.105"},
      {"GOST 2.301", "2.301", "2.301"},
      {"ЕСКД 2.304-81", "2.304-81", "2.304"},
      {"ГОСТ2.104-68", "ГОСТ2.104-68", "ГОСТ2.104"},
      {"2.104-68 (ЕСКД)", "2.104-68 ()", "2.104-68 ()"},
      {"12.1.004-91", "12.1.004-91", "12.1.004"},
      {"2.104-1", "2.104-1", "2.104-1"},
      {"7798-70", "7798-70", "7798"},
      {"  ГОСТ\u00a0Р\t2.105-2019 ", "Р 2.105-2019", "Р 2.105"},
      {"ГОСТ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_gost_id(c.input), c.normalised) << c.input;
    EXPECT_EQ(node_key_from_full(c.input), c.node_key) << c.input;
  }
}

TEST(NormSpace, UnderscoresAndWhiteSpaceRunsBecomeOneBlank) {
  // U+2003 is a wide Unicode space, so white space here means more than the ASCII kinds.
  EXPECT_EQ(_norm_space("  a__b \n\u2003 c "), "a b c");
  EXPECT_EQ(_norm_space(""), "");
}

TEST(GostMentionPatterns, ExplicitMentionNeedsAPrefixWordStandingAlone) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"по ГОСТ 2.104-68 и gost 2.301", {"ГОСТ 2.104-68", "gost 2.301"}},
      {"СПДС ГОСТ Р 21.101-2020", {"ГОСТ Р 21.101-2020"}},
      {"отраслевой ост 1", {"ост 1"}},
      // Ordinary words that end in a prefix word are no mentions.
      {"место 3", {}},
      {"the most 10", {}},
      {"пост 5", {}},
      {"ГОСТ2.104-68", {}},
  };
  for (const auto& [text, mentions] : cases) {
    // The results are views into the searched text, which must outlive them; here cases keeps it
    // alive.
    EXPECT_EQ(RE_GOST_EXPLICIT_MENTION().find_all(text), mentions) << text;
  }
  // The loose mention pattern of the query expansion takes bare numbers.
  EXPECT_EQ(RE_GOST_MENTION().find_all("сделай 3 отверстия"), (std::vector<std::string_view>{"3"}));
}

}  // namespace
}  // namespace serve::gost_kb
