#include "serve/retrieval/corpus.h"

#include "brevane/runtime/environment.h"
#include "brevane/text/unicode.h"
#include "serve/graph/kb_lines.h"
#include "serve/retrieval/aliases.h"
#include "serve/retrieval/env.h"
#include "serve/foundation/json_lines_parallel.h"
#include "serve/foundation/lru_cache.h"
#include "serve/retrieval/tokenizer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <stdexcept>

namespace serve::semantic_search {
namespace {

constexpr std::size_t CORPUS_CACHE_ENTRIES = 4;
constexpr std::size_t MEMBER_DESCRIPTION_CHARS = 180;
constexpr std::size_t TYPE_DESCRIPTION_CHARS = 180;
constexpr std::size_t ENUM_DESCRIPTION_CHARS = 120;
constexpr std::size_t TOPIC_DESCRIPTION_CHARS = 200;
constexpr std::int64_t ENUM_ALIAS_CAP = 10;

// An absent, null or falsy field is the empty text; other non-text values
// read as their plain text.
std::string text_field(const kb::Json& node, std::string_view key) {
  const kb::Json& value = kb::field(node, key);
  if (value.is_string()) return value.get<std::string>();
  return serve::graph_search::truthy(value) ? kb::plain_text(value) : std::string();
}

std::string description_head(const kb::Json& node, std::size_t chars) {
  return brevane::text::slice(brevane::text::strip(text_field(node, "description")), 0, chars);
}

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

std::string member_returns(const kb::Json& node) {
  const kb::Json& ret = kb::field(node, "return_type");
  if (!ret.is_object()) return {};
  std::string api_type = text_field(ret, "api_type");
  return api_type.empty() ? text_field(ret, "name") : api_type;
}

Doc make_doc(const kb::Json& node, std::string kind, std::string symbol, std::string text) {
  std::string id = text_field(node, "id");
  return Doc{id.empty() ? symbol : std::move(id), std::move(kind), std::move(symbol), std::move(text)};
}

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

}  // namespace

std::size_t DocHash::operator()(const Doc& doc) const noexcept {
  std::size_t seed = 0;
  for (const std::string* field : {&doc.doc_id, &doc.kind, &doc.symbol, &doc.text}) {
    seed ^= std::hash<std::string>{}(*field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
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

std::optional<Doc> _node_to_doc(const kb::Json& node) {
  const std::string kind = text_field(node, "kind");
  if (kind == "member") {
    const std::string symbol = _member_symbol(node);
    const std::string name = text_field(node, "name");
    const std::string templ = "kind member symbol " + symbol + " owner " + text_field(node, "owner") + " member " +
                              name + " name " + name + " " + _symbol_terms(symbol) + " member_kind " +
                              text_field(node, "member_kind") + " returns " + member_returns(node) + " params " +
                              member_params(node) + " risk " + text_field(node, "risk") + " description " +
                              description_head(node, MEMBER_DESCRIPTION_CHARS);
    return make_doc(node, kind, symbol, _bound_text(templ + _corpus_alias_suffix(templ)));
  }
  if (kind == "type") {
    const std::string name = text_field(node, "name");
    const std::string templ = "kind type interface symbol " + name + " name " + name + " " + _symbol_terms(name) +
                              " description " + description_head(node, TYPE_DESCRIPTION_CHARS);
    return make_doc(node, kind, name, _bound_text(templ + _corpus_alias_suffix(templ)));
  }
  if (kind == "enum_value") {
    const std::string enumeration = text_field(node, "enum");
    const std::string name = text_field(node, "name");
    const std::string symbol = enumeration + "." + name;
    const std::string templ = "kind enum enum_value symbol " + symbol + " enum " + enumeration + " name " + name +
                              " " + _symbol_terms(symbol) + " description " +
                              description_head(node, ENUM_DESCRIPTION_CHARS);
    return make_doc(node, kind, symbol, _bound_text(templ + _corpus_alias_suffix(templ, ENUM_ALIAS_CAP)));
  }
  if (kind == "doc_topic") {
    const std::string title = brevane::text::strip(text_field(node, "title"));
    std::string path;
    const kb::Json& title_path = kb::field(node, "title_path");
    if (title_path.is_array()) {
      for (const auto& part : title_path) {
        if (!part.is_string()) continue;
        if (!path.empty()) path.push_back(' ');
        path += part.get_ref<const std::string&>();
      }
    }
    std::string symbol = text_field(node, "topic_id");
    if (symbol.empty()) symbol = text_field(node, "id");
    if (symbol.empty()) symbol = title;
    const std::string templ = "kind doc topic symbol " + symbol + " title " + title + " " + _symbol_terms(title) +
                              " path " + path + " description " + description_head(node, TOPIC_DESCRIPTION_CHARS);
    return make_doc(node, kind, symbol, _bound_text(templ));
  }
  return std::nullopt;
}

DocList read_corpus(const std::vector<std::string>& kinds, const KbFiles& kb) {
  require_nodes(kb);
  auto docs = kb::map_json_lines_in_file<Doc>(kb.nodes, {.not_object = kb::NonObjectRow::reject},
                                      [&](kb::Json&& node, std::size_t) -> std::optional<Doc> {
    const kb::Json& kind = kb::field(node, "kind");
    if (!kind.is_string() ||
        std::find(kinds.begin(), kinds.end(), kind.get_ref<const std::string&>()) == kinds.end()) {
      return std::nullopt;
    }
    auto doc = _node_to_doc(node);
    if (!doc || doc->text.empty()) return std::nullopt;
    return doc;
  });
  return make_doc_list(std::move(docs));
}

DocList load_corpus(const std::vector<std::string>& kinds, const KbFiles& kb) {
  const std::string key = cache_key(kb, kinds);
  if (auto hit = corpus_cache().get(key)) return *hit;
  std::vector<std::string> effective = kinds;
  if (kinds == DEFAULT_KINDS() && include_docs_setting()) effective.push_back("doc_topic");
  DocList docs = read_corpus(effective, kb);
  corpus_cache().put(key, docs);
  return docs;
}

void invalidate_corpus(const KbFiles& kb) {
  const std::string prefix = kb.nodes.string() + '\0';
  generations().advance(kb.nodes.string());
  corpus_cache().erase_if([&](const std::string& key) { return key.compare(0, prefix.size(), prefix) == 0; });
}

std::size_t cached_corpus_count() { return corpus_cache().size(); }

std::string _corpus_signature(const std::vector<Doc>& docs) {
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
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace serve::semantic_search
