// Full-text search over a generated corpus of GOST text chunks: the BM25
// pass over the postings of the query terms, the boosts and the ranking.
// The corpus has 20000 chunks of 60 to 200 words; the 36 base words make a
// fifth of all words, so a query of base words scores most chunks (the worst
// case), while the numbered variants are mid-frequency or rare.
#include "serve/gost/gost_kb.h"
#include "serve/gost/gost_text.h"

#include "brevane/text/json_text.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using serve::gost_text::GostTextIndex;

// Spread evenly over the 400 standards, this gives each of them 50 chunks.
constexpr int CHUNKS = 20000;
constexpr int STANDARDS = 400;

// Words of the generated text: a Zipf-like draw over a mixed vocabulary.
const std::vector<std::string>& vocabulary() {
  // The base words must stay at the front: draw favours low indexes, and that alone makes them
  // common.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> base{"основная", "надпись", "чертеж", "формат", "лист", "рамка", "графа", "масштаб",
                                  "линия", "шрифт", "размер", "допуск", "шероховатость", "поверхность", "деталь",
                                  "сборка", "спецификация", "документ", "изделие", "обозначение", "раздел", "таблица",
                                  "приложение", "требования", "правила", "выполнение", "изображение", "разрез",
                                  "сечение", "вид", "резьба", "болт", "гайка", "шайба", "материал", "покрытие"};
    std::vector<std::string> words = base;
    // The number makes each variant distinct, and its base word follows from the same number: 73 %
    // 36 is 1, so variant 73 is "надписьк73". With the 36 base words the vocabulary has 4036
    // entries.
    for (int i = 0; i < 4000; ++i) words.push_back(base[static_cast<std::size_t>(i) % base.size()] + "к" + std::to_string(i));
    return words;
  }();
  return words;
}

struct Corpus {
  fs::path dir;
  std::unique_ptr<serve::gost_kb::GostKB> catalog;
  std::unique_ptr<GostTextIndex> index;

  Corpus() {
    std::string pattern = (fs::temp_directory_path() / "gost-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so pattern holds the real folder
    // name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    // The fixed seed repeats the same corpus from run to run, which keeps timings comparable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const auto& words = vocabulary();
    auto draw = [&] {
      // Inverse-power draw: low indices (common words) come up most often.
      double u = uniform(rng);
      // Cubing pulls draws towards zero. With 4036 words, u = 0.2 gives index 32, a base word,
      // while u = 0.5 gives 504, a numbered variant.
      auto i = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(words.size()));
      // Guards the end of the table in case rounding brings the product up to the full size.
      return words[std::min(i, words.size() - 1)];
    };
    std::ofstream inventory(dir / "inventory.csv");
    inventory << "gost_id,node_key,title,status,validity_status,superseded_by\n";
    for (int s = 0; s < STANDARDS; ++s) {
      // One standard in four is superseded. The chunk loop repeats this test and the id format,
      // and both must agree for a chunk to match its inventory row.
      const bool old = s % 4 == 3;
      // Standard 7 becomes 2.7-68, superseded by 2.7-2019; standard 8 becomes 2.8-2019, active,
      // with an empty last column.
      inventory << "2." << s << "-" << (old ? "68" : "2019") << ",2." << s << ",Стандарт " << s << ",present,"
                << (old ? "superseded,2." + std::to_string(s) + "-2019" : "active,") << "\n";
    }
    // Closing flushes the rows to disk before the catalog reads the folder.
    inventory.close();
    std::ofstream chunks(dir / "text_chunks.jsonl");
    // Chunks go round the standards in turn. Chunk 407 belongs to standard 7 as its ordinal 1, so
    // its id is "2.7-68#1" and its heading starts with 3.
    for (int c = 0; c < CHUNKS; ++c) {
      const int s = c % STANDARDS;
      const bool old = s % 4 == 3;
      std::string text;
      // The cast drops the fraction: a draw of 0.5 gives 130 words.
      const int length = 60 + static_cast<int>(uniform(rng) * 140);
      for (int w = 0; w < length; ++w) text += (w ? " " : "") + draw();
      std::string heading = std::to_string(c % 9 + 1) + " " + draw() + " " + draw();
      const std::string gid = "2." + std::to_string(s) + "-" + (old ? "68" : "2019");
      nlohmann::json record{{"chunk_id", gid + "#" + std::to_string(c / STANDARDS)},
                            {"gost_id", gid},
                            {"node_key", "2." + std::to_string(s)},
                            {"heading", heading},
                            {"text", text},
                            {"validity_status", old ? "superseded" : "active"},
                            {"ordinal", c / STANDARDS},
                            {"source_file", "page.html"},
                            {"source_sha256", std::string(64, '0')}};
      chunks << brevane::text::dumps(record) << "\n";
    }
    chunks.close();
    // The catalog comes first because the index is given a raw pointer to it. Members are
    // destroyed in reverse order, so the index also goes first.
    catalog = std::make_unique<serve::gost_kb::GostKB>(dir);
    index = std::make_unique<GostTextIndex>(dir, catalog.get());
  }
  ~Corpus() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The first benchmark to call this pays for generating and indexing the corpus, before its timed
// loop begins.
const Corpus& corpus() {
  static const Corpus instance;
  return instance;
}

void BM_TextSearchAllCurrent(benchmark::State& state) {
  const GostTextIndex& index = *corpus().index;
  for (auto _ : state) {
    auto hits = index.search("основная надпись чертежа формат листа", std::nullopt, 8, true);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["chunks"] = static_cast<double>(index.chunks().size());
}
BENCHMARK(BM_TextSearchAllCurrent)->Unit(benchmark::kMicrosecond);

void BM_TextSearchMidFrequencyTerms(benchmark::State& state) {
  const GostTextIndex& index = *corpus().index;
  for (auto _ : state) {
    auto hits = index.search("надписьк73 форматк111 рамкак400", std::nullopt, 8, true);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_TextSearchMidFrequencyTerms)->Unit(benchmark::kMicrosecond);

void BM_TextSearchRareTerms(benchmark::State& state) {
  const GostTextIndex& index = *corpus().index;
  for (auto _ : state) {
    auto hits = index.search("резьбак1234 гайкак2001", std::nullopt, 8, false);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_TextSearchRareTerms)->Unit(benchmark::kMicrosecond);

// Standard 7 is one of the superseded ones, so the id carries the old year suffix. It is written
// here with the "ГОСТ" prefix that the stored ids lack.
void BM_TextSearchOneStandard(benchmark::State& state) {
  const GostTextIndex& index = *corpus().index;
  for (auto _ : state) {
    auto hits = index.search("основная надпись размер", "ГОСТ 2.7-68", 8, true);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_TextSearchOneStandard)->Unit(benchmark::kMicrosecond);

// Standard 8 is active, hence the 2019 suffix; the id has to follow the generator's pattern to
// name an existing standard.
void BM_SectionLookup(benchmark::State& state) {
  const GostTextIndex& index = *corpus().index;
  for (auto _ : state) {
    auto hits = index.section("2.8-2019", "основная надпись", 12, true);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SectionLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
