// The retrieval corpus: one searchable Doc per API member, interface type and
// enumeration value of the nodes file (and, when asked, per documentation
// topic), with a compact fixed-order text, plus the corpus signature that
// names the dense backends' vector caches.
//
//   DocList docs = load_corpus();                 // DEFAULT_KINDS, configured KB
//   docs->front().text  // "kind member symbol IApplication.ActiveDocument owner ..."
//   corpus_signature(*docs)                       // 16 hex digits
//
// load_corpus keeps a process-wide least-recently-used cache of 4 entries
// keyed by (knowledge base, kinds); invalidate_corpus drops a knowledge
// base's entries so the next call reads its nodes file again. Both are
// thread-safe; loaded corpora are immutable and shared.
#pragma once

#include "serve/index/kb_file.h"
#include "serve/retrieval/kb_files.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::semantic_search {

// A text field of a Doc: a view that also reads as a std::string (a copy)
// where one is wanted, so that code written for owned texts keeps working.
struct DocText : std::string_view {
  using std::string_view::basic_string_view;
  DocText(std::string_view text) noexcept : std::string_view(text) {}
  operator std::string() const { return std::string(data(), size()); }
  DocText substr(size_type at = 0, size_type count = npos) const { return std::string_view::substr(at, count); }
};

// A searchable document. Its fields view texts it does not necessarily own:
// a Doc made from texts, and every copy of a Doc, keeps its own copy of the
// four texts in one buffer; the Docs of a corpus read from a knowledge base
// view that corpus's shared store, which its DocList keeps alive. A field
// assigned by hand must view a text that outlives the Doc.
struct Doc {
  DocText doc_id;
  DocText kind;  // "member", "type", "enum_value" or "doc_topic"
  DocText symbol;
  DocText text;

  Doc() = default;
  Doc(std::string_view doc_id, std::string_view kind, std::string_view symbol, std::string_view text);
  Doc(const Doc& other) : Doc(other.doc_id, other.kind, other.symbol, other.text) {}
  Doc(Doc&& other) noexcept;
  Doc& operator=(const Doc& other);
  Doc& operator=(Doc&& other) noexcept;
  ~Doc() = default;

  // A Doc that views the texts, which the caller keeps alive as long as the
  // Doc and the Docs moved from it.
  static Doc viewing(std::string_view doc_id, std::string_view kind, std::string_view symbol, std::string_view text);

  bool operator==(const Doc& other) const;

 private:
  std::unique_ptr<char[]> own_;  // the texts a Doc of its own holds; null when viewing
};

struct DocHash {
  std::size_t operator()(const Doc& doc) const noexcept;
};

// An immutable corpus shared by the backends built over it. The Docs of a
// read corpus view a store that the list's owner holds.
using DocList = std::shared_ptr<const std::vector<Doc>>;
DocList make_doc_list(std::vector<Doc> docs);

const std::vector<std::string>& DEFAULT_KINDS();  // member, type, enum_value

// Owner "." name, or the name alone when the node has no owner.
std::string _member_symbol(const kb::Json& node);
// The Doc of a member, type, enumeration value or documentation topic node;
// nothing for any other kind. Reads ZURAZA_CORPUS_ALIASES and
// ZURAZA_CORPUS_TEXT_CHARS.
std::optional<Doc> _node_to_doc(const kb::Json& node);

// Reads the nodes file of `kb` without any cache: the Docs of the nodes whose
// kind is in `kinds`, in file order, empty texts left out. Blank lines and
// lines that are not JSON are skipped. Throws config::KnowledgeBaseNotFound
// when the nodes file is missing, std::system_error when it cannot be read,
// kb::KnowledgeBaseFormatError for bytes that are not UTF-8 or a line that is
// JSON but not an object.
DocList read_corpus(const std::vector<std::string>& kinds, const KbFiles& kb);

// The cached corpus. `kinds` equal to DEFAULT_KINDS gains "doc_topic" when
// ZURAZA_CORPUS_INCLUDE_DOCS is "1", "true" or "yes" at load time. A failed
// load caches nothing.
DocList load_corpus(const std::vector<std::string>& kinds = DEFAULT_KINDS(), const KbFiles& kb = KbFiles::configured());

// Drops every cached corpus of the knowledge base (an index or graph reload).
void invalidate_corpus(const KbFiles& kb = KbFiles::configured());

// Number of cached corpora, for tests and diagnostics.
std::size_t cached_corpus_count();

// First 16 hex digits of SHA-1 over doc_id, 0x00, text, 0x0A of every Doc in order.
std::string _corpus_signature(const std::vector<Doc>& docs);
inline std::string corpus_signature(const std::vector<Doc>& docs) { return _corpus_signature(docs); }

}  // namespace serve::semantic_search
