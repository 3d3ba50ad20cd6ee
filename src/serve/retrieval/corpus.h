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
#include <vector>

namespace serve::semantic_search {

struct Doc {
  std::string doc_id;
  std::string kind;  // "member", "type", "enum_value" or "doc_topic"
  std::string symbol;
  std::string text;
  bool operator==(const Doc&) const = default;
};

struct DocHash {
  std::size_t operator()(const Doc& doc) const noexcept;
};

// An immutable corpus shared by the backends built over it.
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
