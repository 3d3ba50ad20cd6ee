/*
 * Widens text with Russian, English and API-name synonyms so that a query and a corpus entry can
 * share terms, and cuts texts to a length budget. The synonym table is tokenized once into a map
 * from token to aliases, which the expansion functions then read through one common lookup. Query
 * text goes through expansion first and bounding second, so the budget covers the added aliases
 * too. Negative counts follow Python slice rules in both the alias limits and the text budget.
 */
#include "serve/retrieval/aliases.h"

#include "brevane/text/join.h"
#include "brevane/text/unicode.h"
#include "serve/retrieval/env.h"
#include "serve/retrieval/tokenizer.h"
#include "serve/retrieval/utf8_scan.h"

#include <algorithm>
#include <set>
#include <span>
#include <unordered_set>

namespace serve::semantic_search {
namespace {

// How many of `size` entries a Python slice [:count] keeps.
std::size_t slice_count(std::size_t size, std::int64_t count) {
  if (count >= 0) return std::min<std::size_t>(size, static_cast<std::size_t>(count));
  // A negative count drops entries from the end: size 10 with -3 keeps 7, and -12 keeps 0 because
  // the subtraction would otherwise wrap around.
  const auto drop = static_cast<std::size_t>(-count);
  return drop >= size ? 0 : size - drop;
}

}  // namespace

const std::vector<std::vector<std::string>>& alias_groups() {
  static const std::vector<std::vector<std::string>> groups{
      {"приложение", "приложения", "application", "app", "IApplication", "IApplication7"},
      {"документ", "document", "doc", "IZurazaDocument"},
      {"активный", "active", "current"},
      {"открытый", "open", "opened"},
      {"коллекция", "collection", "documents", "IDocuments"},
      {"имя", "название", "наименование", "name", "title"},
      {"путь", "файл", "filename", "path", "PathName"},
      {"сохранить", "save", "Save", "SaveAs"},
      {"закрыть", "close", "Close"},
      {"создать", "добавить", "new", "create", "add", "Add"},
      {"открыть", "open", "Open"},
      {"видимый", "видимым", "отображается", "окно", "window", "показать", "visible", "Visible", "application"},
      {"версия", "система", "системы", "system", "version", "GetSystemVersion"},
      {"завершить", "выйти", "quit", "exit", "Quit"},
      {"3d", "3D", "модель", "model", "IZurazaDocument3D", "IDocument3D"},
      {"деталь", "part", "IPart7"},
      {"верхняя", "top", "root", "TopPart"},
      {"сборка", "assembly", "components", "Parts"},
      {"тело", "body", "bodies", "IBody7", "ResultBodies"},
      {"габарит", "габариты", "bounding", "bounds", "GetGabarit"},
      {"эскиз", "sketch", "ISketch", "ISketchs"},
      {"переменная", "переменные", "variable", "variables", "VariableTable"},
      {"перестроить", "rebuild", "RebuildModel"},
      {"чертеж", "drawing", "2d", "IViews", "IDrawingContainer"},
      {"вид", "view", "views", "IViews"},
      {"слой", "layer", "layers", "ILayers"},
      {"основная", "надпись", "штамп", "stamp", "IStamp"},
      {"отрезок", "линия", "line", "segment", "LineSegments"},
      {"окружность", "circle", "Circles"},
      {"свойство", "свойства", "property", "properties", "IPropertyKeeper"},
  };
  return groups;
}

// Links every token of a group to all the others, including pieces that came from the same member.
// A token found in two groups collects the aliases of both, but the groups are not merged: their
// other tokens stay unlinked unless they share a group themselves. The sets remove duplicates when
// several members yield the same token.
AliasMap _build_alias_by_token(bool filter) {
  serve::graph_search::StringMap<std::set<std::string>> sets;
  for (const auto& group : alias_groups()) {
    std::set<std::string> tokens;
    for (const auto& member : group) {
      for (auto& token : zuraza_tokenizer(member, filter)) tokens.insert(std::move(token));
    }
    for (const auto& token : tokens) {
      auto& aliases = sets[token];
      for (const auto& other : tokens) {
        if (other != token) aliases.insert(other);
      }
    }
  }
  AliasMap map;
  // std::set<std::string> orders UTF-8 bytewise, which is code-point order.
  for (auto& [token, aliases] : sets) map.emplace(token, std::vector<std::string>(aliases.begin(), aliases.end()));
  return map;
}

const AliasMap& _alias_by_token() {
  // The filter switch is read at the first call only; changing it later leaves this map as it is.
  // Concurrent first calls wait for the single build.
  static const AliasMap map = _build_alias_by_token(_tokenizer_filter());
  return map;
}

std::vector<std::string> _alias_tokens_for_text(std::string_view text, std::int64_t max_aliases_per_token) {
  const AliasMap& map = _alias_by_token();
  std::vector<std::string> out;
  // The views point into strings owned by the process-wide map, so they stay valid while `out`
  // grows and moves its own copies.
  std::unordered_set<std::string_view> emitted;
  for (const auto& token : zuraza_tokenizer(text)) {
    const auto it = map.find(token);
    if (it == map.end()) continue;
    const auto& aliases = it->second;
    const std::size_t keep = slice_count(aliases.size(), max_aliases_per_token);
    for (std::size_t i = 0; i < keep; ++i) {
      // Duplicates still use up the token's quota. With a limit of 2, a first token giving a, b
      // and a second with b, c, d yield a, b, c; d is not pulled in. Words of the text itself are
      // not in `emitted`, so an alias may repeat one.
      if (emitted.insert(aliases[i]).second) out.push_back(aliases[i]);
    }
  }
  return out;
}

std::string expand_aliases(std::string_view text, std::int64_t max_aliases_per_token) {
  const auto aliases = _alias_tokens_for_text(text, max_aliases_per_token);
  if (aliases.empty()) return std::string(text);
  return std::string(text) + " aliases " + brevane::text::join(aliases, " ");
}

// Two limits apply in turn: 5 aliases per token, then `max_aliases` over the whole list, so 20
// found aliases with the default of 18 lose the last two. The leading blank lets the suffix be
// appended directly to a text.
std::string _corpus_alias_suffix(std::string_view text, std::int64_t max_aliases) {
  if (!_env_on("ZURAZA_CORPUS_ALIASES")) return {};
  const auto aliases = _alias_tokens_for_text(text, 5);
  if (aliases.empty()) return {};
  return " aliases " + brevane::text::join(std::span(aliases).first(slice_count(aliases.size(), max_aliases)), " ");
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_utf8(text, i);
    if (brevane::text::is_space(cp)) {
      // A blank is only noted here and written before the next visible character, so trailing
      // white space is never output; the empty check does the same for leading white space.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      if (cp == 0xFFFD) {
        brevane::text::append_code_point(out, cp);  // ill-formed bytes, as the text helpers read them
      } else {
        out.append(text.substr(i, length));
      }
    }
    i += length;
  }
  return out;
}

std::string _bound_text(std::string_view text, std::optional<std::int64_t> limit) {
  const std::int64_t budget = limit ? *limit : _env_int("ZURAZA_CORPUS_TEXT_CHARS", 420);
  std::string collapsed = collapse_whitespace(text);
  const std::size_t length = brevane::text::code_point_length(collapsed);
  // The sign test must come first: a negative budget cast to an unsigned size would be huge and
  // return the text uncut.
  if (budget >= 0 && length <= static_cast<std::size_t>(budget)) return collapsed;
  // For 10 code points, a budget of 4 keeps 4 and -3 keeps 7. The cut follows the collapsing, so
  // the result can end in a blank: "ab cd" at 3 gives "ab ".
  return brevane::text::slice(collapsed, 0, slice_count(length, budget));
}

// Aliases stand at the end and are the first to be cut: a collapsed text of 355 code points leaves
// room for just 5 more at the default budget, " alia".
std::string _query_text(std::string_view text) {
  return _bound_text(expand_aliases(text, 6), _env_int("ZURAZA_QUERY_TEXT_CHARS", 360));
}

}  // namespace serve::semantic_search
