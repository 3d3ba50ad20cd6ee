/*
 * Looks for domain words in a task text and turns the hits into lists of interface names. Keyword
 * tests run on a lower-cased copy, while the scan for type names runs on the original text.
 * _explicit_type_tokens starts from the result of _domain_type_tokens and adds to it, so the
 * domain names come first, and both pass their list through _dedupe.
 */
#include "serve/graph/task_signals.h"

#include "brevane/text/unicode.h"
#include "serve/graph/dedupe.h"

#include <algorithm>
#include <initializer_list>

namespace serve::graph_search {
namespace {

using brevane::text::Pattern;

struct KeywordRow {
  std::vector<std::string_view> terms;
  std::string iface;
};

bool has_any(std::string_view lowered, const std::vector<std::string_view>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](std::string_view term) { return lowered.find(term) != std::string_view::npos; });
}

// Terms in these lists and in the keyword table must be lower case, because they are compared with
// lower-cased text. Both spellings with ё and е are listed, since lower-casing does not merge the
// two letters.
const std::vector<std::string_view> DRAWING_TERMS = {"drawing", "чертёж", "чертеж", "2d", "cdw"};
const std::vector<std::string_view> TITLE_BLOCK_TERMS = {"stamp", "штамп", "основная надпись", "title block"};
const std::vector<std::string_view> VIEW_TERMS = {"drawing view", "вид черт", "view"};
const std::vector<std::string_view> ASSEMBLY_TERMS = {"assembly", "сборка"};

// The whole word вид, with Unicode word boundaries.
const Pattern& view_word() {
  // As a plain substring term this word would also match inside видео.
  static const Pattern pattern(R"(\bвид\b)");
  return pattern;
}

const std::vector<KeywordRow>& keyword_table() {
  static const std::vector<KeywordRow> table = {
      {{"деталь", "part", "toppart", "top"}, "IPart7"},
      {{"эскиз", "sketch"}, "ISketch"},
      {{"3d", "модель", "document3d"}, "IZurazaDocument3D"},
      {{"чертёж", "чертеж", "drawing", "2d", "cdw"}, "IZurazaDocument2D"},
      {{"штамп", "stamp", "основная надпись", "title block"}, "IStamp"},
  };
  return table;
}

void append(std::vector<std::string>& out, std::initializer_list<const char*> names) {
  out.insert(out.end(), names.begin(), names.end());
}

}  // namespace

const Pattern& _WORD_RE() {
  static const Pattern pattern("[A-Za-z_][A-Za-z0-9_]+");
  return pattern;
}

std::vector<std::string> _domain_type_tokens(std::string_view prompt) {
  const std::string lowered = brevane::text::lower(prompt);
  std::vector<std::string> out;
  if (has_any(lowered, DRAWING_TERMS)) append(out, {"IZurazaDocument2D", "IViews", "IDrawingContainer"});
  if (has_any(lowered, TITLE_BLOCK_TERMS)) append(out, {"IZurazaDocument2D", "ILayoutSheet", "IStamp", "IText"});
  if (has_any(lowered, VIEW_TERMS) || view_word().contains(lowered)) {
    append(out, {"IViews", "IView", "IDrawingContainer"});
  }
  if (has_any(lowered, ASSEMBLY_TERMS)) append(out, {"IZurazaDocument3D", "IAssembly"});
  return _dedupe(out);
}

bool _has_2d_signal(std::string_view prompt) {
  const std::string lowered = brevane::text::lower(prompt);
  // View words do not count here: a task with only "view" gives false, although
  // _domain_type_tokens answers it with view interfaces.
  return has_any(lowered, DRAWING_TERMS) || has_any(lowered, TITLE_BLOCK_TERMS);
}

std::vector<std::string> _explicit_type_tokens(const serve::verify::Index& ix, std::string_view prompt) {
  std::vector<std::string> out = _domain_type_tokens(prompt);
  for (const auto word : _WORD_RE().find_all(prompt)) {
    if (word.size() <= 3) continue;
    // A type is added under the index's own name when it has one, whereas an enumeration keeps the
    // spelling of the task. A word that is a type is not looked up as an enumeration.
    if (const auto* node = ix.type_node(word)) {
      const auto name = kb::text_field(*node, "name");
      out.emplace_back(name.empty() ? std::string(word) : name);
    } else if (ix.enums().contains(brevane::text::lower(word))) {
      out.emplace_back(word);
    }
  }
  const std::string lowered = brevane::text::lower(prompt);
  for (const auto& row : keyword_table()) {
    // An interface already listed keeps its earlier place. In "open IPart7 and a sketch" the term
    // "part" matches inside "ipart7" but adds nothing new, while "sketch" appends ISketch.
    if (has_any(lowered, row.terms) && std::find(out.begin(), out.end(), row.iface) == out.end()) {
      out.push_back(row.iface);
    }
  }
  return _dedupe(out);
}

}  // namespace serve::graph_search
