/*
 * Checks how knowledge base nodes become searchable documents, and how those documents are read,
 * cached and signed. One node is turned into labelled text by _node_to_doc, read_corpus does this
 * for the lines of a file, and load_corpus puts a cache with explicit invalidation in front of the
 * reading. The signature tests then fix which parts of a document identify a corpus. Cached
 * entries outlive a single test, so tests that fill the cache for a temporary folder invalidate it
 * before they end.
 */
#include "serve/retrieval/corpus.h"

#include "brevane/text/digest.h"
#include "retrieval_fixture.h"
#include "serve/foundation/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::semantic_search {
namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;

kb::Json node(const char* json) { return kb::Json::parse(json); }

class CorpusTest : public ::testing::Test {
 protected:
  // Gives each test the same starting settings; a guard inside a test overrides single variables
  // for its own block.
  EnvGuard env{test::default_retrieval_settings()};
};

TEST_F(CorpusTest, MemberNodeText) {
  const auto doc = _node_to_doc(node(R"({"id": "member:IPart7.Name", "kind": "member", "owner": "IPart7",
      "name": "Name", "member_kind": "property_get", "return_type": {"api_type": "BSTR"}, "parameters": [],
      "risk": "safe_read", "description": "Имя детали."})"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->doc_id, "member:IPart7.Name");
  EXPECT_EQ(doc->kind, "member");
  EXPECT_EQ(doc->symbol, "IPart7.Name");
  // The exact text is part of the contract. The label params stays although the parameter list is
  // empty, the symbol is repeated in split form as "I Part7 Name", and the aliases come after the
  // description.
  EXPECT_EQ(doc->text,
            "kind member symbol IPart7.Name owner IPart7 member Name name Name IPart7 I Part7 Name member_kind "
            "property_get returns BSTR params risk safe_read description Имя детали. aliases part part7 деталь "
            "ipart7 filename path pathname title имя ipropertykeeper keeper properties свойства свойство bounding "
            "bounds gabarit getgabarit");
}

TEST_F(CorpusTest, TypeNodeText) {
  const auto doc = _node_to_doc(node(R"({"id": "type:IPart7", "kind": "type", "name": "IPart7",
      "description": "Интерфейс детали"})"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->symbol, "IPart7");
  // A type node is also labelled interface, and it gets fewer aliases than the member above
  // because no member name adds any.
  EXPECT_EQ(doc->text,
            "kind type interface symbol IPart7 name IPart7 IPart7 I Part7 description Интерфейс детали aliases part "
            "part7 деталь ipart7 filename path pathname title имя");
}

TEST_F(CorpusTest, EnumValueWithoutIdTakesItsSymbol) {
  const auto doc = _node_to_doc(node(R"({"kind": "enum_value", "enum": "ksDocumentTypeEnum", "name": "ksDocumentPart"})"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->doc_id, "ksDocumentTypeEnum.ksDocumentPart");
  EXPECT_EQ(doc->symbol, "ksDocumentTypeEnum.ksDocumentPart");
  // The description label is written even when the node has no description, so aliases follows it
  // directly.
  EXPECT_THAT(doc->text, ::testing::EndsWith("description aliases doc izurazadocument zuraza документ ipart7 part7 "
                                             "root top toppart filename"));
}

TEST_F(CorpusTest, MemberWithoutOwnerAndMixedParameters) {
  // Parameters that are not objects, such as 5, and objects without a name are passed over, which
  // leaves "Type Name". Without an owner the symbol is the bare name, with no leading dot, and it
  // also serves as the id.
  const auto doc = _node_to_doc(node(R"({"kind": "member", "name": "Add",
      "parameters": [{"name": "Type"}, 5, {"type": "long"}, {"name": "Name"}]})"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->symbol, "Add");
  EXPECT_EQ(doc->doc_id, "Add");
  EXPECT_THAT(doc->text, ::testing::HasSubstr(" returns params Type Name risk description"));
}

TEST_F(CorpusTest, DocumentationTopicHasNoAliasField) {
  // The title is trimmed before use and appears three times in the text, which gives its words
  // more weight than those of the description.
  const auto doc = _node_to_doc(node(R"({"id": "doc:123", "kind": "doc_topic", "title": "  Сохранение документа ",
      "title_path": ["API", "Документ"], "description": "x"})"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->symbol, "doc:123");
  EXPECT_EQ(doc->text,
            "kind doc topic symbol doc:123 title Сохранение документа Сохранение документа Сохранение документа path "
            "API Документ description x");
}

TEST_F(CorpusTest, OtherKindsGiveNoDocument) {
  // Both an unlisted kind and a missing kind give an empty result instead of an error.
  EXPECT_FALSE(_node_to_doc(node(R"({"kind": "coclass", "name": "Part"})")));
  EXPECT_FALSE(_node_to_doc(node(R"({"name": "Part"})")));
}

TEST_F(CorpusTest, DescriptionIsCutBeforeCollapsing) {
  // The raw text is cut at 180 characters: "a", two spaces and 177 times "b". Collapsing the
  // spaces afterwards leaves "a " and 177 times "b"; collapsing first would have left 178.
  const std::string description = "a  " + std::string(200, 'b');
  kb::Json n = node(R"({"kind": "type", "name": "IX"})");
  n["description"] = description;
  const auto doc = _node_to_doc(n);
  ASSERT_TRUE(doc);
  EXPECT_THAT(doc->text, ::testing::HasSubstr("description a " + std::string(177, 'b') + " aliases"));
}

TEST_F(CorpusTest, SettingsSwitchAliasesAndBudget) {
  const char* member = R"({"kind": "member", "owner": "IPart7", "name": "Name"})";
  {
    const EnvGuard off(test::Vars{{"ZURAZA_CORPUS_ALIASES", "0"}});
    EXPECT_THAT(_node_to_doc(node(member))->text, ::testing::Not(::testing::HasSubstr(" aliases ")));
  }
  {
    const EnvGuard none(test::Vars{{"ZURAZA_CORPUS_TEXT_CHARS", "0"}});
    // With a budget of 0 the node still becomes a document, only with empty text. The corpus
    // reader then leaves such documents out, as the next check shows.
    EXPECT_EQ(_node_to_doc(node(member))->text, "");
    TempDir dir;
    EXPECT_TRUE(read_corpus(DEFAULT_KINDS(), test::write_kb(dir, {member}))->empty());
  }
}

TEST_F(CorpusTest, ReadingSkipsBadLinesAndKeepsFileOrder) {
  TempDir dir;
  // The blank line and the broken line are skipped without an error, and the topic is filtered out
  // because it is not among the default kinds here. That leaves IB, IA and IA out of six lines.
  const KbFiles kb = test::write_kb(dir, {R"({"kind": "type", "name": "IB"})", "", "not json",
                                          R"({"kind": "doc_topic", "id": "doc:1", "title": "T"})",
                                          R"({"kind": "type", "name": "IA"})", R"({"kind": "type", "name": "IA"})"});
  const DocList docs = read_corpus(DEFAULT_KINDS(), kb);
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].symbol, "IB");
  EXPECT_EQ((*docs)[1].symbol, "IA");
  EXPECT_EQ((*docs)[2].symbol, "IA");  // no de-duplication
}

// A read corpus places each Doc's texts in its shared store, sharing the
// symbol with the text and the id with the symbol where it can: the Docs
// equal those made node by node, whether the text holds the symbol or not.
TEST_F(CorpusTest, StoredDocsEqualTheDocsOfTheirNodes) {
  const std::vector<std::string> lines{
      R"({"id": "member:IPart7.Name", "kind": "member", "owner": "IPart7", "name": "Name"})",
      R"({"kind": "type", "name": "IPart7"})",
      R"({"kind": "enum_value", "enum": "ksTypeEnum", "name": "ksFirst", "id": "ksTypeEnum.ksFirst"})",
      R"({"kind": "doc_topic", "id": "doc:7", "title": "Sketches", "description": "How to draw"})"};
  for (const char* chars : {"420", "12"}) {  // 12: texts too short to hold the symbols
    const EnvGuard limit(test::Vars{{"ZURAZA_CORPUS_TEXT_CHARS", chars}});
    TempDir dir;
    const DocList docs = read_corpus({"member", "type", "enum_value", "doc_topic"}, test::write_kb(dir, lines));
    ASSERT_EQ(docs->size(), lines.size()) << chars;
    // Equality is checked against a document made alone from the same line, so sharing storage
    // must not change any field.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ((*docs)[i], *_node_to_doc(node(lines[i].c_str()))) << chars << " " << i;
  }
}

// Copies of a corpus's Docs keep their own texts: they outlive the corpus.
// Docs made from temporaries own their texts too.
TEST_F(CorpusTest, CopiedDocsOutliveTheirCorpus) {
  TempDir dir;
  DocList docs = read_corpus(DEFAULT_KINDS(), test::write_kb(dir, {R"({"id": "type:IA", "kind": "type", "name": "IA"})"}));
  const Doc expected = *_node_to_doc(node(R"({"id": "type:IA", "kind": "type", "name": "IA"})"));
  std::vector<Doc> copies(docs->begin(), docs->end());
  Doc assigned;
  assigned = docs->front();
  // The corpus handle is dropped before the comparisons, so a copy that still pointed into the
  // shared store would be caught reading freed memory or wrong text.
  docs.reset();
  EXPECT_EQ(copies.front(), expected);
  EXPECT_EQ(assigned, expected);
  EXPECT_EQ(assigned.doc_id, "type:IA");

  Doc made{std::string("id"), std::string("type"), std::string("S"), std::string(100, 'x')};
  const Doc moved = std::move(made);
  EXPECT_EQ(moved.text, std::string(100, 'x'));
  EXPECT_EQ(moved.symbol, "S");
  EXPECT_TRUE(made.text.empty());  // NOLINT(bugprone-use-after-move): a moved-from Doc is empty
}

TEST_F(CorpusTest, LoadFailures) {
  TempDir dir;
  const KbFiles missing = KbFiles::in(dir.path() / "none");
  EXPECT_THROW(load_corpus(DEFAULT_KINDS(), missing), serve::config::KnowledgeBaseNotFound);
  // A line that is valid JSON but no object is a format error, unlike text that cannot be parsed,
  // which is skipped.
  const KbFiles array_line = test::write_kb(dir, {R"({"kind": "type", "name": "IA"})", "[1, 2]"});
  EXPECT_THROW(load_corpus(DEFAULT_KINDS(), array_line), kb::KnowledgeBaseFormatError);
}

TEST_F(CorpusTest, DocumentationTopicsJoinOnlyTheDefaultKinds) {
  TempDir dir;
  const KbFiles kb =
      test::write_kb(dir, {R"({"kind": "type", "name": "IA"})", R"({"kind": "doc_topic", "id": "doc:1", "title": "T"})"});
  // The value is trimmed and compared without regard to case.
  const EnvGuard docs_on(test::Vars{{"ZURAZA_CORPUS_INCLUDE_DOCS", " YES "}});
  EXPECT_EQ(load_corpus(DEFAULT_KINDS(), kb)->size(), 2u);
  // An explicit list of kinds is taken as it stands, so the setting does not add the topic here.
  EXPECT_EQ(load_corpus({"type", "member", "enum_value"}, kb)->size(), 1u);
  EXPECT_EQ(load_corpus({"doc_topic"}, kb)->size(), 1u);
  invalidate_corpus(kb);
}

TEST_F(CorpusTest, CacheKeepsFourEntriesAndFollowsInvalidation) {
  TempDir dir;
  const KbFiles kb = test::write_kb(dir, {R"({"kind": "type", "name": "IA"})", R"({"kind": "member", "owner": "IA", "name": "M"})"});
  // The lists with type and member differ only in order, yet they must count as two cache keys. If
  // they shared one, there would be just four keys and the first entry would not be pushed out
  // below.
  const std::vector<std::vector<std::string>> kinds{{"type"}, {"member"}, {"type", "member"}, {"member", "type"}, {"enum_value"}};
  const DocList first = load_corpus(kinds[0], kb);
  EXPECT_EQ(load_corpus(kinds[0], kb), first);  // same immutable sequence
  for (std::size_t i = 1; i < kinds.size(); ++i) load_corpus(kinds[i], kb);
  // The test still holds the first corpus, so its address cannot be reused and a different pointer
  // proves a new read.
  EXPECT_NE(load_corpus(kinds[0], kb), first);  // least recently used, read again
  EXPECT_LE(cached_corpus_count(), 4u);

  // A changed knowledge base shows only after invalidation.
  const DocList before = load_corpus(kinds[0], kb);
  test::write_kb(dir, {R"({"kind": "type", "name": "IA"})", R"({"kind": "type", "name": "IB"})"});
  // The file now holds two types, but the cached corpus with one is still returned.
  EXPECT_EQ(load_corpus(kinds[0], kb)->size(), 1u);
  invalidate_corpus(kb);
  EXPECT_EQ(load_corpus(kinds[0], kb)->size(), 2u);
  EXPECT_EQ(before->size(), 1u);  // handed-out corpora stay as they were
  invalidate_corpus(kb);
}

TEST(CorpusSignature, OrderAndFieldBoundariesCount) {
  // A signature is the first 16 hex digits of a SHA-1, and an empty corpus hashes the empty
  // string.
  EXPECT_EQ(corpus_signature({}), brevane::text::sha1_hex("").substr(0, 16));
  const Doc a = test::doc("A", "type", "alpha");
  const Doc b = test::doc("B", "type", "beta");
  EXPECT_NE(_corpus_signature({a, b}), _corpus_signature({b, a}));
  // Joined without a separator, both documents would give "ab"; the boundary between id and text
  // keeps them apart.
  EXPECT_NE(_corpus_signature({Doc{"ab", "type", "x", ""}}), _corpus_signature({Doc{"a", "type", "x", "b"}}));
  // The hashed bytes are the id, a zero byte, the text and a newline. The length 8 is passed
  // because the string would otherwise end at the zero byte.
  EXPECT_EQ(_corpus_signature({a}), brevane::text::sha1_hex(std::string("A\0alpha\n", 8)).substr(0, 16));
  // Kind and symbol differ here but the signature does not: only the id and the text count.
  EXPECT_EQ(_corpus_signature({a}), _corpus_signature({Doc{"A", "member", "other", "alpha"}}));
}

}  // namespace
}  // namespace serve::semantic_search
