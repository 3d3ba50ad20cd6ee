/*
 * Builds the searchable corpus from the rows of a knowledge base's node file and keeps recently
 * loaded corpora in a small cache. On a cache miss, each row of a wanted kind is composed into one
 * labelled text, which is placed in a store shared by the whole corpus, and its Doc only views
 * that store. The returned list keeps store and Docs alive together. Invalidation raises a
 * per-knowledge-base generation that is part of the cache key, so a load must take its key before
 * it reads. A Doc made outside a corpus can own its texts instead.
 */
#include "serve/retrieval/corpus.h"

#include "brevane/runtime/environment.h"
#include "brevane/text/unicode.h"
#include "serve/graph/kb_lines.h"
#include "serve/retrieval/aliases.h"
#include "serve/retrieval/env.h"
#include "serve/foundation/json_lines_parallel.h"
#include "serve/foundation/lru_cache.h"
#include "serve/retrieval/text_store.h"
#include "serve/retrieval/tokenizer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <stdexcept>
#include <utility>

namespace serve::semantic_search {
namespace {

constexpr std::size_t CORPUS_CACHE_ENTRIES = 4;
constexpr std::size_t MEMBER_DESCRIPTION_CHARS = 180;
constexpr std::size_t TYPE_DESCRIPTION_CHARS = 180;
constexpr std::size_t ENUM_DESCRIPTION_CHARS = 120;
constexpr std::size_t TOPIC_DESCRIPTION_CHARS = 200;
constexpr std::int64_t ENUM_ALIAS_CAP = 10;

// The kinds of Doc, static so that every Doc of a corpus views them.
constexpr std::string_view MEMBER_KIND = "member";
constexpr std::string_view TYPE_KIND = "type";
constexpr std::string_view ENUM_VALUE_KIND = "enum_value";
constexpr std::string_view DOC_TOPIC_KIND = "doc_topic";

// The texts of a Doc before they are placed in a Doc of their own or a
// corpus's store.
struct DocFields {
  std::string doc_id;
  std::string_view kind;  // one of the kinds above
  std::string symbol;
  std::string text;
};

// A corpus read from a knowledge base: its Docs view its store.
struct CorpusStore {
  TextStore texts;
  std::vector<Doc> docs;
};

// An absent, null or falsy field is the empty text; other non-text values
// read as their plain text.
std::string text_field(const kb::Json& node, std::string_view key) {
  const kb::Json& value = kb::field(node, key);
  if (value.is_string()) return value.get<std::string>();
  return serve::graph_search::truthy(value) ? kb::plain_text(value) : std::string();
}

// Stripping comes before the cut, so leading whitespace does not use up the limit.
std::string description_head(const kb::Json& node, std::size_t chars) {
  return brevane::text::slice(brevane::text::strip(text_field(node, "description")), 0, chars);
}

// Entries that are not objects are skipped without a separator, but an object without a name still
// adds one: "a", a nameless parameter and "b" give "a", two spaces, "b".
std::string member_params(const kb::Json& node) {
  const kb::Json& params = kb::field(node, "parameters");
  std::string out;
  if (!params.is_array()) return out;
  bool first = true;
  for (const auto& param : params) {
    if (!param.is_object()) continue;
    if (!first) out.push_back(' ');
    first = false;
    out += text_field(param, "name");
  }
  return out;
}

// The api_type wins over the plain name, and a return type that is not an object gives the empty
// text.
std::string member_returns(const kb::Json& node) {
  const kb::Json& ret = kb::field(node, "return_type");
  if (!ret.is_object()) return {};
  std::string api_type = text_field(ret, "api_type");
  return api_type.empty() ? text_field(ret, "name") : api_type;
}

DocFields fields_of(const kb::Json& node, std::string_view kind, std::string symbol, std::string text) {
  std::string id = text_field(node, "id");
  // The symbol stands in for a missing id. It is copied here, before the return statement moves it
  // away.
  if (id.empty()) id = symbol;
  return DocFields{std::move(id), kind, std::move(symbol), std::move(text)};
}

// The Doc of `fields` viewing `store`, where its texts take one piece: the
// text, then the symbol unless the text holds it (it usually does), then the
// id unless it is the symbol.
Doc stored_doc(TextStore& store, const DocFields& fields) {
  // For the text "kind type interface symbol IPart7 name IPart7" the symbol is found at offset 27,
  // so the Doc views those 6 characters and no second copy is stored. The search is needed because
  // the text has been through _bound_text and may no longer hold the symbol. An empty symbol is
  // found at offset 0 and gives an empty view.
  const std::size_t symbol_at = fields.text.find(fields.symbol);
  const bool symbol_in_text = symbol_at != std::string::npos;
  const bool id_is_symbol = fields.doc_id == fields.symbol;
  const std::string_view piece = store.add({fields.text, symbol_in_text ? std::string_view() : fields.symbol,
                                            id_is_symbol ? std::string_view() : fields.doc_id});
  const std::string_view text = piece.substr(0, fields.text.size());
  const std::string_view symbol = symbol_in_text ? text.substr(symbol_at, fields.symbol.size())
                                                 : piece.substr(text.size(), fields.symbol.size());
  // The id is the last part of the piece, so counting back from the end finds it whether or not
  // the symbol was stored in between.
  const std::string_view id = id_is_symbol ? symbol : piece.substr(piece.size() - fields.doc_id.size());
  return Doc::viewing(id, fields.kind, symbol, text);
}

// Letter case and surrounding whitespace do not matter, and an unset variable counts as no.
bool include_docs_setting() {
  const auto value = brevane::text::lower(brevane::text::strip(
      brevane::runtime::process_env("ZURAZA_CORPUS_INCLUDE_DOCS").value_or("")));
  return value == "1" || value == "true" || value == "yes";
}

// Per knowledge base, how many times its corpora were invalidated. The
// generation is part of the cache key, so a load that was already running
// when its knowledge base was invalidated stores its result where no later
// call looks.
class Generations {
 public:
  std::uint64_t current(const std::string& nodes) {
    std::lock_guard lock(mutex_);
    // A knowledge base seen for the first time is inserted here with count 0.
    return counts_[nodes];
  }
  void advance(const std::string& nodes) {
    std::lock_guard lock(mutex_);
    ++counts_[nodes];
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> counts_;
};

Generations& generations() {
  static Generations generations;
  return generations;
}

// Joins path, generation and kinds with NUL characters, for example path, "2", "member", "type".
// The path has to stay first and be followed by NUL, because invalidate_corpus finds entries by
// that prefix. Kinds enter in the order given, so the same kinds in another order make a separate
// entry.
std::string cache_key(const KbFiles& kb, const std::vector<std::string>& kinds) {
  const std::string nodes = kb.nodes.string();
  std::string key = nodes;
  key.push_back('\0');
  key += std::to_string(generations().current(nodes));
  for (const auto& kind : kinds) {
    key.push_back('\0');
    key += kind;
  }
  return key;
}

LruCache<std::string, DocList>& corpus_cache() {
  static LruCache<std::string, DocList> cache(CORPUS_CACHE_ENTRIES);
  return cache;
}

// Composes the text that stands for a node, with a label word before each value; other kinds give
// nothing. Members, types and enumeration values also get an alias suffix derived from the
// finished template, while topics get none. _bound_text runs last, so it applies to the aliases
// too.
std::optional<DocFields> node_fields(const kb::Json& node) {
  const std::string kind = text_field(node, "kind");
  if (kind == "member") {
    const std::string symbol = _member_symbol(node);
    const std::string name = text_field(node, "name");
    const std::string templ = "kind member symbol " + symbol + " owner " + text_field(node, "owner") + " member " +
                              name + " name " + name + " " + _symbol_terms(symbol) + " member_kind " +
                              text_field(node, "member_kind") + " returns " + member_returns(node) + " params " +
                              member_params(node) + " risk " + text_field(node, "risk") + " description " +
                              description_head(node, MEMBER_DESCRIPTION_CHARS);
    return fields_of(node, MEMBER_KIND, symbol, _bound_text(templ + _corpus_alias_suffix(templ)));
  }
  if (kind == "type") {
    const std::string name = text_field(node, "name");
    const std::string templ = "kind type interface symbol " + name + " name " + name + " " + _symbol_terms(name) +
                              " description " + description_head(node, TYPE_DESCRIPTION_CHARS);
    return fields_of(node, TYPE_KIND, name, _bound_text(templ + _corpus_alias_suffix(templ)));
  }
  if (kind == "enum_value") {
    const std::string enumeration = text_field(node, "enum");
    const std::string name = text_field(node, "name");
    const std::string symbol = enumeration + "." + name;
    const std::string templ = "kind enum enum_value symbol " + symbol + " enum " + enumeration + " name " + name +
                              " " + _symbol_terms(symbol) + " description " +
                              description_head(node, ENUM_DESCRIPTION_CHARS);
    return fields_of(node, ENUM_VALUE_KIND, symbol, _bound_text(templ + _corpus_alias_suffix(templ, ENUM_ALIAS_CAP)));
  }
  if (kind == "doc_topic") {
    const std::string title = brevane::text::strip(text_field(node, "title"));
    std::string path;
    const kb::Json& title_path = kb::field(node, "title_path");
    if (title_path.is_array()) {
      for (const auto& part : title_path) {
        if (!part.is_string()) continue;
        // The space is added only once the path holds something, so "A", a number and "B" give "A
        // B".
        if (!path.empty()) path.push_back(' ');
        path += part.get_ref<const std::string&>();
      }
    }
    // The symbol is the first non-empty one of topic_id, id and title.
    std::string symbol = text_field(node, "topic_id");
    if (symbol.empty()) symbol = text_field(node, "id");
    if (symbol.empty()) symbol = title;
    const std::string templ = "kind doc topic symbol " + symbol + " title " + title + " " + _symbol_terms(title) +
                              " path " + path + " description " + description_head(node, TOPIC_DESCRIPTION_CHARS);
    return fields_of(node, DOC_TOPIC_KIND, std::move(symbol), _bound_text(templ));
  }
  return std::nullopt;
}

}  // namespace

// Copies all four texts into a single allocation and points the views at it. When all are empty
// nothing is allocated and the views keep their defaults. The parameters hide the fields of the
// same name, hence the explicit this.
Doc::Doc(std::string_view doc_id, std::string_view kind, std::string_view symbol, std::string_view text) {
  const std::size_t size = doc_id.size() + kind.size() + symbol.size() + text.size();
  if (size == 0) return;
  own_ = std::make_unique_for_overwrite<char[]>(size);
  char* out = own_.get();
  const auto place = [&out](std::string_view piece) {
    // An empty view may hold a null pointer, which must not be passed to memcpy even for zero
    // bytes.
    if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
    const std::string_view placed(out, piece.size());
    out += piece.size();
    return placed;
  };
  this->doc_id = place(doc_id);
  this->kind = place(kind);
  this->symbol = place(symbol);
  this->text = place(text);
}

// Moving own_ hands over the heap buffer without changing its address, so the moved views stay
// valid. The source's views are cleared because they would otherwise point into a buffer it no
// longer owns.
Doc::Doc(Doc&& other) noexcept
    : doc_id(std::exchange(other.doc_id, {})),
      kind(std::exchange(other.kind, {})),
      symbol(std::exchange(other.symbol, {})),
      text(std::exchange(other.text, {})),
      own_(std::move(other.own_)) {}

Doc& Doc::operator=(const Doc& other) {
  // The copy is completed in a temporary first, so if allocating it throws, this Doc is left
  // unchanged.
  if (this != &other) *this = Doc(other);
  return *this;
}

Doc& Doc::operator=(Doc&& other) noexcept {
  if (this == &other) return *this;
  doc_id = std::exchange(other.doc_id, {});
  kind = std::exchange(other.kind, {});
  symbol = std::exchange(other.symbol, {});
  text = std::exchange(other.text, {});
  // Comes last, so the old buffer is released only after the views have stopped pointing into it.
  own_ = std::move(other.own_);
  return *this;
}

// Leaves own_ empty, so the caller must keep the viewed texts alive for as long as the Doc is
// used. Corpus Docs rely on their CorpusStore for this.
Doc Doc::viewing(std::string_view doc_id, std::string_view kind, std::string_view symbol, std::string_view text) {
  Doc doc;
  doc.doc_id = doc_id;
  doc.kind = kind;
  doc.symbol = symbol;
  doc.text = text;
  return doc;
}

// Compares contents and not addresses, so a Doc that owns its texts equals one that views the same
// texts elsewhere.
bool Doc::operator==(const Doc& other) const {
  return doc_id == other.doc_id && kind == other.kind && symbol == other.symbol && text == other.text;
}

// Covers the same four fields as the equality, so equal Docs hash alike. Each step mixes in the
// seed so far, which makes the order of the fields count.
std::size_t DocHash::operator()(const Doc& doc) const noexcept {
  std::size_t seed = 0;
  for (const std::string_view field : {doc.doc_id, doc.kind, doc.symbol, doc.text}) {
    seed ^= std::hash<std::string_view>{}(field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

DocList make_doc_list(std::vector<Doc> docs) { return std::make_shared<const std::vector<Doc>>(std::move(docs)); }

const std::vector<std::string>& DEFAULT_KINDS() {
  static const std::vector<std::string> kinds{"member", "type", "enum_value"};
  return kinds;
}

std::string _member_symbol(const kb::Json& node) {
  const std::string owner = text_field(node, "owner");
  const std::string name = text_field(node, "name");
  return owner.empty() ? name : owner + "." + name;
}

// The composed fields are local to this call, so the result must own its texts; a viewing Doc
// would dangle on return.
std::optional<Doc> _node_to_doc(const kb::Json& node) {
  std::optional<DocFields> fields = node_fields(node);
  if (!fields) return std::nullopt;
  return Doc(fields->doc_id, fields->kind, fields->symbol, fields->text);
}

DocList read_corpus(const std::vector<std::string>& kinds, const KbFiles& kb) {
  require_nodes(kb);
  auto store = std::make_shared<CorpusStore>();
  auto docs = kb::map_json_lines_in_file<Doc>(kb.nodes, {.not_object = kb::NonObjectRow::reject},
                                      [&](kb::Json&& node, std::size_t) -> std::optional<Doc> {
    // Checking the kind first spares unwanted rows the cost of composing a text. A requested kind
    // that node_fields does not know simply yields no Docs.
    const kb::Json& kind = kb::field(node, "kind");
    if (!kind.is_string() ||
        std::find(kinds.begin(), kinds.end(), kind.get_ref<const std::string&>()) == kinds.end()) {
      return std::nullopt;
    }
    const std::optional<DocFields> fields = node_fields(node);
    if (!fields || fields->text.empty()) return std::nullopt;
    return stored_doc(store->texts, *fields);
  });
  store->docs = std::move(docs);
  // Points at the docs but shares ownership of the whole store, so the texts live as long as any
  // copy of the list. A pointer owning only the vector would leave its views dangling.
  return DocList(store, &store->docs);
}

DocList load_corpus(const std::vector<std::string>& kinds, const KbFiles& kb) {
  // The key is taken before the read. If the generation is 3 here and an invalidation makes it 4
  // during the read, the result is stored under 3 while later calls ask for 4.
  const std::string key = cache_key(kb, kinds);
  if (auto hit = corpus_cache().get(key)) return *hit;
  std::vector<std::string> effective = kinds;
  // Only a request equal to the default list, order included, can gain topics; any other list is
  // read as given.
  if (kinds == DEFAULT_KINDS() && include_docs_setting()) effective.push_back("doc_topic");
  DocList docs = read_corpus(effective, kb);
  corpus_cache().put(key, docs);
  return docs;
}

// Advancing first means that new keys stop matching the old entries before the erase drops them.
// The NUL in the prefix keeps "kb/a" from also matching "kb/ab". Lists already handed out stay
// valid, since their holders share ownership.
void invalidate_corpus(const KbFiles& kb) {
  const std::string prefix = kb.nodes.string() + '\0';
  generations().advance(kb.nodes.string());
  corpus_cache().erase_if([&](const std::string& key) { return key.compare(0, prefix.size(), prefix) == 0; });
}

std::size_t cached_corpus_count() { return corpus_cache().size(); }

// Hashes the id and text of each Doc in list order, so reordering the list changes the result as
// well. The NUL and the line end mark where fields stop: without them, id "ab" with text "c" would
// hash like id "a" with text "bc". An empty list gives the digest of no input.
std::string _corpus_signature(const std::vector<Doc>& docs) {
  // The deleter frees the context on every way out, including the throw below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 unavailable");
  static constexpr char separator = '\0';
  static constexpr char line_end = '\n';
  for (const auto& doc : docs) {
    EVP_DigestUpdate(ctx.get(), doc.doc_id.data(), doc.doc_id.size());
    EVP_DigestUpdate(ctx.get(), &separator, 1);
    EVP_DigestUpdate(ctx.get(), doc.text.data(), doc.text.size());
    EVP_DigestUpdate(ctx.get(), &line_end, 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The first 8 digest bytes become 16 hex digits, high half first: byte 0x3f is written as "3f".
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace serve::semantic_search
