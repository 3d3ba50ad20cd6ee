/*
 * Checks a full-text index over chunks of standards, from the tokenizer and the BM25 term weight
 * up to ranked search and section lookup. A typical index test describes chunks as small records,
 * writes them as JSON lines into a temporary directory, builds an index on that directory and
 * compares hits, order and scores. The lines have to be on disk before the index that should find
 * them is built. Tests that name a standard also hand the index a catalogue, which leads a
 * superseded edition to its replacement. The last test reads the committed chunk file, so its
 * expectations depend on that data.
 */
#include "serve/gost/gost_text.h"
#include "serve/gost/data_file.h"

#include "gost_fixture.h"
#include "testing/temp_dir.h"

#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace serve::gost_text {
namespace {

using testing_support::TempDir;
using Tokens = std::vector<std::string>;

// Field order matters because the tests fill this struct by position: in {"X-1", "Общие
// положения", "a", "active", 3} the 3 is the ordinal and the node key stays empty. Fields left out
// keep their defaults, so a chunk is current unless a test says otherwise.
struct Chunk {
  std::string gost_id;
  std::string heading;
  std::string text;
  std::string validity_status = "active";
  // Held as JSON rather than as an integer so that a test can also write an unusable ordinal, such
  // as the string "not a number".
  nlohmann::json ordinal = 0;
  std::string node_key = "";
};

// Chunks that share a standard and an ordinal get the same chunk_id; with an empty gost_id and the
// default ordinal it is "#0" each time. The frequency test relies on the index keeping such chunks
// apart, since its ten equal ids must count as ten chunks.
std::string chunk_line(const Chunk& c) {
  nlohmann::json record{{"chunk_id", c.gost_id + "#" + c.ordinal.dump()},
                        {"gost_id", c.gost_id},
                        {"node_key", c.node_key},
                        {"heading", c.heading},
                        {"text", c.text},
                        {"validity_status", c.validity_status},
                        {"ordinal", c.ordinal},
                        {"source_file", "x.html"},
                        {"source_sha256", std::string(64, 'a')}};
  return brevane::text::dumps(record) + "\n";
}

void write_chunks(const TempDir& dir, const std::vector<Chunk>& chunks) {
  std::string content;
  for (const auto& c : chunks) content += chunk_line(c);
  dir.write(CHUNK_FILE, content);
}

std::vector<std::string> headings(const std::vector<TextHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.heading);
  return out;
}

// Text is lower-cased and ё becomes е before it is split. Dots and hyphens survive inside a token,
// which keeps "2.105-2019" whole, but are trimmed at its ends, so "4.2.1." gives "4.2.1". An
// underscore separates words. "a--b" yields nothing because the doubled hyphen does not join its
// sides, and the single letters left over are dropped.
TEST(Tokenize, KeepsDesignationsDropsStopWordsAndSingleLetters) {
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"ГОСТ Р 2.105-2019", {"гост", "2.105-2019"}},
      {"Ёлка и ель", {"елка", "ель"}},
      {"Раздел 4.2.1.", {"раздел", "4.2.1"}},
      {"Резьба M12x1.5 по ГОСТ 24705", {"резьба", "m12x1.5", "гост", "24705"}},
      {"foo_bar", {"foo", "bar"}},
      {"ГОСТ 2.301-68", {"гост", "2.301-68"}},
      {"п. 5.2", {"5.2"}},
      {"The end of the line", {"end", "line"}},
      {"a--b", {}},
      {"-.x1.-", {"x1"}},
      {"и в к a b", {}},
      {"", {}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(tokenize(text), tokens) << text;
}

TEST(SafeInt, TakesWholeNumbersAndFallsBackOtherwise) {
  using J = nlohmann::json;
  EXPECT_EQ(_safe_int(J(7)), 7);
  // Fractions of real numbers are cut towards zero, whereas the string "1.5" below is no whole
  // number and gives the fallback.
  EXPECT_EQ(_safe_int(J(-2.9)), -2);
  EXPECT_EQ(_safe_int(J(" 12 ")), 12);
  EXPECT_EQ(_safe_int(J("1.5"), 3), 3);
  EXPECT_EQ(_safe_int(J(nullptr), 4), 4);
  EXPECT_EQ(_safe_int(J::array({1}), 5), 5);
}

TEST(Bm25, TermWeightFigures) {
  EXPECT_NEAR(bm25_term(1.0, 1, 10, 10), 1.0, 1e-6);
  EXPECT_NEAR(bm25_term(1.0, 2, 10, 10), 1.428571, 1e-6);
  EXPECT_NEAR(bm25_term(1.0, 1, 5, 10), 1.290323, 1e-6);
  EXPECT_NEAR(bm25_term(1.0, 1, 20, 10), 0.689655, 1e-6);
  EXPECT_NEAR(bm25_term(1.0, 1, 0, 0), 1.0, 1e-6);  // empty chunk and index count as length 1
}

// The expected values are ln(1 + (N - n + 0.5) / (n + 0.5)) for a term found in n of N chunks. One
// in ten gives ln(1 + 9.5 / 1.5) = 1.9924. A term in all ten stays slightly above zero, at ln(1 +
// 0.5 / 10.5) = 0.0465, so a common word never lowers a score. An unknown term gives exactly 0.
TEST(GostTextIndex, InverseDocumentFrequencyFigures) {
  TempDir dir;
  std::vector<Chunk> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"", "", i == 0 ? "общий редкий" : "общий"});
  write_chunks(dir, ten);
  GostTextIndex index(dir.path());
  EXPECT_NEAR(index._idf("редкий"), 1.9924, 5e-5);
  EXPECT_NEAR(index._idf("общий"), 0.0465, 5e-5);
  EXPECT_EQ(index._idf("нет"), 0.0);

  TempDir big;
  std::vector<Chunk> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back({"", "", i < 3 ? "слово три" : "слово"});
  write_chunks(big, thousand);
  EXPECT_NEAR(GostTextIndex(big.path())._idf("три"), 5.656, 5e-4);
}

TEST(GostTextIndex, LoadSkipsBlankAndBrokenLinesAndReadsCrLf) {
  TempDir dir;
  const std::string a = chunk_line({"2.104-2006", "", "первый фрагмент"});
  const std::string b = chunk_line({"ГОСТ 2.301-68", "Форматы", "второй фрагмент", "active", 1, "2.301"});
  const std::string c = chunk_line({"2.304-81", "", "третий фрагмент"});
  auto crlf = [](std::string line) { return line.substr(0, line.size() - 1) + "\r\n"; };
  // Six lines go in and three chunks come out: the blank line, the broken JSON and the array,
  // which is valid JSON but not an object, are passed over. Positions count loaded chunks, not
  // lines, so the third fragment on line six is chunk 2.
  dir.write(CHUNK_FILE, a + crlf(b) + "   \n{broken json\n[1, 2]\n" + crlf(c));
  GostTextIndex index(dir.path());
  ASSERT_EQ(index.chunks().size(), 3u);
  EXPECT_EQ(index.chunks()[2].gost_id, "2.304-81");
  // The chunk was stored as "ГОСТ 2.301-68", yet it is found without the prefix. The length check
  // below shows that the designation is indexed together with the heading and the text.
  EXPECT_EQ(index.by_gost("2.301-68"), (std::vector<std::size_t>{1}));
  EXPECT_EQ(index.by_key("2.301"), (std::vector<std::size_t>{1}));
  EXPECT_EQ(index.postings("фрагмент").size(), 3u);
  EXPECT_EQ(index.doc_len()[1], 5u);  // гост, 2.301-68, форматы, второй, фрагмент
  EXPECT_TRUE(index.available());
}

TEST(GostTextIndex, MissingFileIsEmptyAndBadUtf8LinesAreSkipped) {
  TempDir dir;
  GostTextIndex empty(dir.path());
  EXPECT_FALSE(empty.available());
  EXPECT_EQ(empty.avg_len(), 0.0);
  EXPECT_EQ(empty._idf("гост"), 0.0);
  EXPECT_TRUE(empty.search("гост").empty());
  EXPECT_TRUE(empty.section("2.104", "область").empty());

  // The byte 0xff cannot occur in UTF-8, so the first line is lost without affecting the second.
  // That one has just an id and a text, which is enough to load it; the search below turns the
  // currency filter off because the record has no validity status.
  dir.write(CHUNK_FILE, "{\"text\": \"\xff\"}\n{\"chunk_id\": \"c1\", \"text\": \"гост\"}\n");
  GostTextIndex kept(dir.path());
  EXPECT_TRUE(kept.available());
  EXPECT_EQ(kept.search("гост", std::nullopt, 8, false).size(), 1u);
}

TEST(GostTextSearch, Bm25WithPhraseAndHeadingBoosts) {
  TempDir dir;
  write_chunks(dir, {{"", "Резьба метрическая", "резьба шаг"}, {"", "", "шаг винта болта"}, {"", "", "гайка болта шайба"}});
  GostTextIndex index(dir.path());
  // idf ln(1 + 2.5/1.5), tf 2, dl 4, avg 10/3: 1.316549; phrase 5.0 («резьба
  // метр» occurs in «резьба метрическая»); two heading boosts 2.5.
  auto hits = index.search("резьба метр", std::nullopt, 8, false);
  // "метр" is no token of any chunk, so it adds nothing to BM25 and finds no further chunk. It
  // still counts for the phrase and the heading, which are matched as substrings: 1.316549 + 5.0 +
  // 2 * 1.25 = 8.816549.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].score, 8.816549, 1e-6);
  // The dictionary form rounds the score to four decimals, while the hit itself keeps the full
  // value.
  EXPECT_EQ(hits[0].as_dict()["score"], 8.8165);

  // A repeated term counts once in BM25 but boosts the heading each time;
  // the phrase «резьба резьба» does not occur.
  EXPECT_NEAR(index.search("резьба резьба", std::nullopt, 8, false)[0].score, 1.316549 + 2.5, 1e-6);
  EXPECT_NEAR(index.search("резьба", std::nullopt, 8, false)[0].score, 1.316549 + 5.0 + 1.25, 1e-6);

  EXPECT_TRUE(index.search("и в к", std::nullopt, 8, false).empty());
  EXPECT_TRUE(index.search("отсутствует", std::nullopt, 8, false).empty());
}

TEST(GostTextSearch, ContentsChunksRankLowAndTiesKeepFirstContribution) {
  TempDir dir;
  write_chunks(dir, {{"", "Содержание.", "болт гайка"},
                     {"", "СОДЕРЖАНИЕ", "болт гайка"},
                     {"", "Содержание документа", "болт гайка"},
                     {"", "Название документа", "болт гайка"},
                     {"", "", "шайба"}});
  GostTextIndex index(dir.path());
  auto hits = index.search("болт", std::nullopt, 0, false);
  ASSERT_EQ(hits.size(), 1u);  // k of 0 still gives one hit
  hits = index.search("болт", std::nullopt, 8, false);
  // Headings that equal "содержание" or "название документа" in any letter case have their score
  // multiplied by 0.35; the full stop in the first heading and the extra word in the third prevent
  // the match. Within each pair the chunk with three tokens beats the one with four, because BM25
  // favours shorter chunks.
  EXPECT_EQ(headings(hits), (std::vector<std::string>{"Содержание.", "Содержание документа", "СОДЕРЖАНИЕ",
                                                     "Название документа"}));
  EXPECT_NEAR(hits[2].score, hits[0].score * 0.35, 1e-9);
}

// The default filter compares the status exactly: an empty status and "Active" with a capital are
// both left out, and only "active" passes.
TEST(GostTextSearch, CurrencyFilterWithoutAStandard) {
  TempDir dir;
  write_chunks(dir, {{"", "", "болт", "superseded"}, {"", "", "болт", ""}, {"", "", "болт", "Active"},
                     {"", "", "болт", "active"}});
  GostTextIndex index(dir.path());
  auto current = index.search("болт");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].validity_status, "active");
  EXPECT_EQ(index.search("болт", std::nullopt, 8, false).size(), 4u);
}

// Members are built in the order they are declared, so kb_ has to stay below catalogue_. The comma
// expression in the constructor then writes the catalogue into the existing directory before kb_
// is built from it.
class GostTextStandardTest : public ::testing::Test {
 protected:
  GostTextStandardTest() : kb_((gost_fixture::write_catalogue(catalogue_), catalogue_.path())) {
    write_chunks(chunks_, {{"2.104-68", "1 Область применения", "основная надпись старая", "superseded", 0, "2.104"},
                           {"2.104-2006", "", "вводная часть про основная надпись", "active", 0, "2.104"},
                           {"2.104-2006", "1 Область применения", "основная надпись новая", "active", 1, "2.104"},
                           {"2.104-2006", "Область применения стандарта", "основная надпись", "active", 2, "2.104"},
                           {"2.104-2006", "Область", "основная надпись кратко", "active", 3, "2.104"},
                           {"2.104-2006", "4 Формы основных надписей", "формы", "active", 4, "2.104"},
                           {"2.104-2006", "Сфера применения", "текст", "active", 5, "2.104"},
                           {"2.301-68", "1 Область применения", "форматы листов", "active", 0, "2.301"},
                           {"2.004-88", "1 Область применения", "вывод на печать", "withdrawn", 0, "2.004"}});
  }
  TempDir catalogue_;
  TempDir chunks_;
  gost_kb::GostKB kb_;
};

TEST_F(GostTextStandardTest, AStandardLimitsTheSearchToItsCurrentEditionOrItself) {
  GostTextIndex index(chunks_.path(), &kb_);
  // Four of the six chunks of the 2006 edition match. "4 Формы основных надписей" does not, since
  // words are compared as written and "основных" is not "основная".
  auto current = index.search("основная надпись", "ГОСТ 2.104-68");
  ASSERT_FALSE(current.empty());
  for (const auto& hit : current) EXPECT_EQ(hit.gost_id, "2.104-2006");
  EXPECT_EQ(current.size(), 4u);
  // Without the currency rule only the edition asked for, although all
  // editions share the node key 2.104.
  auto own = index.search("основная надпись", "ГОСТ 2.104-68", 8, false);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].gost_id, "2.104-68");
  // A node key alone reaches its best edition.
  EXPECT_EQ(index.search("основная надпись", "2.104")[0].gost_id, "2.104-2006");
  // A withdrawn standard without a replacement uses its own chunks.
  auto withdrawn = index.search("печать", "2.004-88");
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0].gost_id, "2.004-88");
  // An analogue without chunks of its own, and an unknown standard: nothing.
  EXPECT_TRUE(index.search("болты", "7798-70").empty());
  EXPECT_TRUE(index.search("печать", "9.999-99").empty());
}

TEST_F(GostTextStandardTest, SectionLookupRanksTheExactHeadingFirst) {
  GostTextIndex index(chunks_.path(), &kb_);
  auto hits = index.section("2.104-2006", "Область применения");
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(headings(hits), (std::vector<std::string>{"1 Область применения", "Область применения стандарта",
                                                     "Область", "Сфера применения"}));
  // When one heading contains the other, the score is 10 plus the shorter length divided by the
  // longer, and a leading section number is not counted. "Область применения" has 18 characters,
  // so the exact heading gives 10 + 18/18, the one with "стандарта" 10 + 18/28, and "Область"
  // alone 10 + 7/18.
  EXPECT_NEAR(hits[0].score, 11.0, 1e-9);
  EXPECT_NEAR(hits[1].score, 10.642857, 1e-6);
  EXPECT_NEAR(hits[2].score, 10.388889, 1e-6);
  EXPECT_NEAR(hits[3].score, 5.0, 1e-9);  // shares the word «применения»
  // The chunk before the page's first heading is not part of any section.
  for (const auto& hit : hits) EXPECT_NE(hit.heading, "");
}

TEST_F(GostTextStandardTest, SectionLookupOfAMissingSectionIsEmpty) {
  GostTextIndex index(chunks_.path(), &kb_);
  EXPECT_TRUE(index.section("2.104-2006", "Гарантии изготовителя").empty());
  // A query made up of stop words leaves nothing to compare and must not match every heading.
  EXPECT_TRUE(index.section("2.104-2006", "и в").empty());
  EXPECT_TRUE(index.section("9.999-99", "Область применения").empty());
  // current_only moves a superseded standard to its replacement's chunks.
  auto replaced = index.section("2.104-68", "Область применения");
  ASSERT_FALSE(replaced.empty());
  EXPECT_EQ(replaced[0].gost_id, "2.104-2006");
  EXPECT_EQ(index.section("2.104-68", "Область применения", 12, false)[0].gost_id, "2.104-68");
}

// All three headings score the same, which leaves the ordinal to decide. The unreadable one is
// taken as 0 and therefore comes before 1 and 3, even with a limit of one hit. The catalogue is
// empty here, so the standard is found through its chunks alone.
TEST(GostTextSearch, EqualSectionScoresComeOutByOrdinal) {
  TempDir catalogue;
  gost_kb::GostKB kb(catalogue.path());
  TempDir dir;
  write_chunks(dir, {{"X-1", "Общие положения", "a", "active", 3},
                     {"X-1", "Общие положения", "b", "active", "not a number"},
                     {"X-1", "Общие положения", "c", "active", 1}});
  GostTextIndex index(dir.path(), &kb);
  auto hits = index.section("X-1", "общие положения", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].ordinal, 0);
  EXPECT_EQ(index.section("X-1", "общие положения")[2].ordinal, 3);
}

// The limit counts code points, not bytes. Each Cyrillic letter takes two bytes in UTF-8, so a cut
// by bytes would leave far fewer characters and could split a letter.
TEST(TextHit, FragmentIsCutAtSixteenHundredCharacters) {
  TempDir dir;
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "слов ";  // 2000 characters
  write_chunks(dir, {{"", "Заголовок", long_text}});
  GostTextIndex index(dir.path());
  auto hits = index.search("слов", std::nullopt, 8, false);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(brevane::text::code_point_length(hits[0].fragment), 1600u);
  auto dict = hits[0].as_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"chunk_id", "gost_id", "node_key", "heading", "fragment", "score",
                                           "source_file", "source_sha256", "ordinal", "validity_status"}));
}

TEST(BundledTextIndex, SearchesTheCommittedChunkFile) {
  const GostTextIndex& index = gost_text_index();
  // Comparing addresses shows that repeated calls hand out one shared index instead of loading the
  // file again.
  EXPECT_EQ(&index, &gost_text_index());
  ASSERT_TRUE(index.available()) << index.path();
  auto hits = gost_text_search("основная надпись форма", std::nullopt, 3);
  ASSERT_FALSE(hits.empty());
  // This pins the best hit in the committed data, so a change to the chunk file can move it
  // without any change in the ranking code.
  EXPECT_EQ(hits[0]["gost_id"], "Р 2.104-2023");
  for (const auto& hit : gost_text_search("основная надпись", std::nullopt, 20)) {
    EXPECT_EQ(hit["validity_status"], "active");
  }
  auto scope = gost_section("ГОСТ 2.301-68", "Область применения");
  ASSERT_FALSE(scope.empty());
  EXPECT_EQ(scope[0]["heading"], "1 Область применения");
  EXPECT_TRUE(gost_section("ГОСТ 2.301-68", "Гарантии изготовителя").empty());
}

}  // namespace
}  // namespace serve::gost_text
