/*
 * Classifies a task by looking its tokens up in fixed Russian and English word tables, and turns
 * it into weighted search variants. _query_variants drives the rest: it asks for the owner classes
 * and the intent of the text, appends matching hint words, and keeps the first distinct candidates
 * up to a limit. The owner-class lookups store their results in process-wide caches created on
 * first use.
 */
#include "serve/retrieval/query_intent.h"

#include "brevane/text/unicode.h"
#include "serve/retrieval/aliases.h"
#include "serve/retrieval/env.h"
#include "serve/foundation/lru_cache.h"
#include "serve/retrieval/tokenizer.h"

#include <array>
#include <memory>
#include <unordered_set>
#include <utility>

namespace serve::semantic_search {
namespace {

using WordSet = std::unordered_set<std::string_view>;

// Lookup is by exact token, so each inflected form needs its own entry, spelt the way tokenize
// emits it. The views point at string literals and stay valid for the life of the process.
const WordSet& create_terms() {
  static const WordSet terms{"добавь", "new", "добавить", "create", "создать", "add", "создай", "вставь", "построй"};
  return terms;
}
const WordSet& modify_terms() {
  static const WordSet terms{"измени", "change",     "закрой",   "сохрани",    "close", "задай",
                             "modify", "перестрой", "установи", "переименуй", "save",  "set"};
  return terms;
}
const WordSet& read_terms() {
  static const WordSet terms{"read", "get", "query", "посчитай", "получить", "верни", "узнай", "получи", "сколько"};
  return terms;
}

// The first needle found wins, so longer needles must precede those they contain:
// "idrawingdocument" has to meet "drawingdocument" before "document", or it would be classed as a
// document. Needles are lower case because the owner is lowered before the search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> OWNER_TYPE_CLASS_RULES{{
    {"application", "application"},
    {"document3d", "part"},
    {"document2d", "drawing"},
    {"drawingdocument", "drawing"},
    {"propertykeeper", "property"},
    {"document", "document"},
    {"assembly", "part"},
    {"sketch", "part"},
    {"body", "part"},
    {"part", "part"},
    {"layer", "drawing"},
    {"stamp", "drawing"},
    {"view", "drawing"},
    {"drawing", "drawing"},
}};

// The class names must be spelt as in OWNER_TYPE_CLASS_RULES: reranking compares the class of an
// owner with the classes collected from this table.
const std::vector<std::pair<std::string, WordSet>>& class_query_terms() {
  static const std::vector<std::pair<std::string, WordSet>> terms{
      {"application",
       {"видимый", "окно", "window", "видимым", "visible", "версия", "система", "завершить", "выйти", "system",
        "приложение", "quit", "application", "системы", "version", "приложения", "app"}},
      {"document",
       {"файл", "закрой", "документов", "документа", "pathname", "сохрани", "close", "документ", "сохранить",
        "document", "file", "filename", "закрыть", "save"}},
      {"part",
       {"детали", "переменные", "габарит", "variable", "sketch", "model", "эскиз", "body", "модель", "assembly",
        "тело", "part", "сборка", "габариты", "mass", "material", "деталь", "переменная", "масса", "3d"}},
      {"drawing",
       {"слой", "отрезок", "layer", "views", "stamp", "штамп", "view", "надпись", "2d", "drawing", "вид",
        "окружность", "чертежа", "чертеж", "основная"}},
      {"property", {"свойство", "свойства", "property", "properties"}},
  };
  return terms;
}

bool shares_token(const std::vector<std::string>& tokens, const WordSet& words) {
  for (const auto& token : tokens) {
    if (words.count(token)) return true;
  }
  return false;
}

// Works byte by byte on UTF-8, since the bytes of a multi-byte character are all above 0x7f and
// cannot pass for Latin letters.
bool has_ascii_letter(std::string_view text) {
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  }
  return false;
}

// Keyed by callers' texts, so bounded by their bytes too.
constexpr std::size_t OWNER_CLASS_CACHE_BYTES = 1u << 20;
constexpr std::size_t QUERY_CLASSES_CACHE_BYTES = 1u << 20;

LruCache<std::string, std::string>& owner_class_cache() {
  static LruCache<std::string, std::string> cache(2048, OWNER_CLASS_CACHE_BYTES);
  return cache;
}

LruCache<std::string, std::shared_ptr<const OwnerClasses>>& query_classes_cache() {
  static LruCache<std::string, std::shared_ptr<const OwnerClasses>> cache(512, QUERY_CLASSES_CACHE_BYTES);
  return cache;
}

}  // namespace

std::string task_intent(std::string_view query) {
  const auto tokens = tokenize(query);
  // The order of the checks sets the precedence: a task with both "create" and "save" among its
  // tokens is "create". The word "query" is a read term, so it yields "read" and not the default.
  if (shares_token(tokens, create_terms())) return "create";
  if (shares_token(tokens, modify_terms())) return "modify";
  if (shares_token(tokens, read_terms())) return "read";
  return "query";
}

std::string _owner_class_of(std::string_view owner) {
  const std::string key(owner);
  if (auto hit = owner_class_cache().get(key)) return *hit;
  const std::string lowered = brevane::text::lower(owner);
  std::string result;
  for (const auto& [needle, klass] : OWNER_TYPE_CLASS_RULES) {
    if (lowered.find(needle) != std::string::npos) {
      result = klass;
      break;
    }
  }
  // An empty result is cached as well, so unknown owners are not searched again. The key keeps the
  // original case, so two spellings of one owner take two entries.
  owner_class_cache().put(key, result);
  return result;
}

OwnerClasses _query_owner_classes(std::string_view query) {
  const std::string key(query);
  if (auto hit = query_classes_cache().get(key)) return **hit;
  const auto tokens = tokenize(query);
  auto classes = std::make_shared<OwnerClasses>();
  for (const auto& [klass, words] : class_query_terms()) {
    // The set is ordered, so a task always lists its classes in the same sequence, and the variant
    // text built from them is stable.
    if (shares_token(tokens, words)) classes->insert(klass);
  }
  query_classes_cache().put(key, classes);
  return *classes;
}

std::vector<QueryVariant> _query_variants(std::string_view text, std::optional<std::int64_t> max_variants) {
  const std::int64_t limit =
      max_variants && *max_variants != 0 ? *max_variants : _env_int("ZURAZA_MULTI_QUERY_MAX", 3);
  const std::string base(text);

  // Candidates are appended in falling weight. Both the limit and the removal of duplicates below
  // depend on that order.
  std::vector<QueryVariant> candidates{{base, 1.0}};
  if (std::string expanded = expand_aliases(base, 8); expanded != base) candidates.push_back({std::move(expanded), 0.92});
  if (const auto classes = _query_owner_classes(base); !classes.empty()) {
    std::string names;
    for (const auto& klass : classes) names += (names.empty() ? "" : " ") + klass;
    candidates.push_back({base + " API owner " + names, 0.82});
  }
  const std::string intent = task_intent(base);
  if (intent == "create") {
    candidates.push_back({base + " method add create collection returns interface", 0.76});
  } else if (intent == "modify") {
    candidates.push_back({base + " property_put method set save close rebuild", 0.76});
  } else {
    // Shared by "read" and the default "query", so a task with no recognised verb is searched as a
    // read.
    candidates.push_back({base + " property_get get read name pathname application active document", 0.76});
  }
  // A text without Latin letters, such as a purely Russian one, gets a few API identifiers that
  // can match Latin names.
  if (!has_ascii_letter(base)) candidates.push_back({base + " IApplication IZurazaDocument IPart7 API member", 0.7});

  std::vector<QueryVariant> kept;
  std::unordered_set<std::string> seen;
  for (const auto& candidate : candidates) {
    std::string normalised = collapse_whitespace(candidate.text);
    // Of two candidates equal after white space is collapsed, the earlier and heavier one stays.
    if (!normalised.empty() && seen.insert(normalised).second) kept.push_back({std::move(normalised), candidate.weight});
    // With the default limit of 3, a text that gets both an alias and an owner variant is full
    // before the intent hint is reached. The test follows the insertion, so a negative limit still
    // lets the first variant through.
    if (static_cast<std::int64_t>(kept.size()) >= limit) break;
  }
  // Reached for a blank text with a limit of zero or less, where the loop stops at the first
  // candidate with nothing kept.
  if (kept.empty()) kept.push_back({base, 1.0});
  return kept;
}

}  // namespace serve::semantic_search
