#include "scripts/gost/chunker.h"

#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scripts::build_gost_text_index {
namespace {

using serve::gost_kb::Row;

// A line of `n` characters that is no heading: Cyrillic letters and commas.
std::string plain(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i % 5 == 4) ? "," : "ж";
  return out;
}

std::vector<std::string> texts(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["text"]);
  return out;
}

const Row ROW{{"gost_id", "2.104-2006"}, {"node_key", "2.104"}, {"series", "ЕСКД"}, {"group", "2.1"},
              {"status", "present"},     {"validity_status", "superseded"}, {"title", "не копируется"}};

TEST(IsHeading, NumberedTitledAndCapitalLines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1 Область применения", true},
      {"4.2.1 Заполнение граф", true},
      {"12 мм — расстояние от рамки, а не заголовок", true},  // any number and a blank
      {"Приложение А (справочное)", true},
      {"Таблица 3 — Размеры", true},
      {"Таблица 1.2а Форматы", true},
      {"СОДЕРЖАНИЕ", true},
      {"содержание", true},
      {"Нормативные ссылки", true},
      {"Область  применения", true},
      {"Термины и определения", true},
      {"Основные надписи чертежей", true},  // letters and blanks only
      {"Шрифты чертёжные", false},          // ё lies outside the letter range
      {"Основные надписи.", false},
      {"Короткий", false},                  // eight characters
      {"Введение", false},
      {"1.", false},
      {"Приложение 1", false},
  };
  for (const auto& [line, heading] : cases) EXPECT_EQ(is_heading(line), heading) << line;
  EXPECT_TRUE(is_heading("1 " + plain(158)));
  EXPECT_FALSE(is_heading("1 " + plain(159)));
}

TEST(EmitChunks, RecordsCarryTheRowTheHeadingAndTheOrdinal) {
  auto records = emit_chunks(ROW, {plain(90), "1 Общие положения", plain(100)}, "eskd/page.html", "abc");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["heading"], "");
  EXPECT_EQ(records[1]["heading"], "1 Общие положения");
  EXPECT_EQ(brevane::text::dumps(records[1]),
            R"({"chunk_id": "2.104-2006#1", "gost_id": "2.104-2006", "group": "2.1", "heading": "1 Общие положения", )"
            R"("node_key": "2.104", "ordinal": 1, "series": "ЕСКД", "source_file": "eskd/page.html", )"
            R"("source_sha256": "abc", "status": "present", "text": ")" + plain(100) +
                R"(", "validity_status": "superseded"})");
  auto bare = emit_chunks(Row{{"gost_id", nullptr}}, {plain(80)}, "p.html", "s");
  EXPECT_EQ(bare[0]["chunk_id"], "#0");
  EXPECT_EQ(bare[0]["node_key"], "");
}

TEST(EmitChunks, ShortSectionsAreKeptAndChunksNeverCrossHeadings) {
  // A heading followed by another heading makes no record; every section
  // with text makes at least one, however short.
  auto records = emit_chunks(
      ROW, {"1 Первый", "2 Второй", "Масса 5 кг.", "3 Третий", plain(40), plain(39), "4 Четвёртый", plain(3)}, "p", "s");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["heading"], "2 Второй");
  EXPECT_EQ(records[0]["text"], "Масса 5 кг.");
  EXPECT_EQ(records[1]["heading"], "3 Третий");
  EXPECT_EQ(records[1]["text"], plain(40) + " " + plain(39));  // joined with one blank
  EXPECT_EQ(records[2]["text"], plain(3));
  for (int n = 0; n < 3; ++n) EXPECT_EQ(records[n]["ordinal"], n);
}

TEST(EmitChunks, BuffersAreCutAtTwelveHundredCharactersOfLineText) {
  // 600 + 600 = 1200 stays together; 600 + 601 is cut.
  EXPECT_EQ(emit_chunks(ROW, {plain(600), plain(600)}, "p", "s").size(), 1u);
  EXPECT_EQ(texts(emit_chunks(ROW, {plain(600), plain(601)}, "p", "s")),
            (std::vector<std::string>{plain(600), plain(601)}));
  // A single long line is one record, uncut; the short line before it that
  // it pushes out is a record of its own.
  auto long_line = emit_chunks(ROW, {plain(50), plain(5000)}, "p", "s");
  EXPECT_EQ(texts(long_line), (std::vector<std::string>{plain(50), plain(5000)}));
}

}  // namespace
}  // namespace scripts::build_gost_text_index
