/*
 * Reads recipe rows from a JSON Lines file, ranks them against a task text and formats a recipe as
 * text. read_recipes builds the Recipe values, load_recipes puts it behind the shared cache, and
 * the select_recipes overload without a list draws on that. Query and task terms both pass through
 * _tokens, so they are split and lower-cased alike before score_tokens compares them.
 */
#include "serve/grounding/recipes.h"

#include "brevane/text/lines.h"
#include "brevane/text/pattern.h"
#include "brevane/text/unicode.h"
#include "serve/foundation/config.h"
#include "serve/graph/kb_lines.h"
#include "serve/graph/single_entry_cache.h"

#include <algorithm>

namespace serve::recipes {
namespace {

namespace kb = serve::kb;
using serve::graph_search::truthy;

// The static is built once, on first use, and its initialisation is thread-safe. A token never
// mixes the two alternatives, and other characters separate: `save_as 3Dдеталь` gives `save`,
// `as`, `3D` and `деталь`.
const brevane::text::Pattern& token_pattern() {
  static const brevane::text::Pattern pattern(R"([A-Za-z0-9]+|[\x{0400}-\x{04FF}]+)");
  return pattern;
}

// The value's text; absent values (null, false, 0, "", [], {}) give "".
std::string text_of(const kb::Json& value) {
  if (!truthy(value)) return {};
  return kb::plain_text(value);
}

// The elements of a list value as texts; anything else gives no elements.
std::vector<std::string> texts_of(const kb::Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) out.push_back(kb::plain_text(item));
  return out;
}

Recipe recipe_from(const kb::Json& row) {
  Recipe recipe;
  recipe.id = text_of(kb::field(row, "id"));
  const auto title = text_of(kb::field(row, "title"));
  // The title falls back to the id and then to a fixed word, so it is never empty; the id itself
  // may be.
  recipe.title = !title.empty() ? title : !recipe.id.empty() ? recipe.id : "recipe";
  recipe.intents = texts_of(kb::field(row, "intents"));
  recipe.task_terms = texts_of(kb::field(row, "task_terms"));
  recipe.setup = texts_of(kb::field(row, "setup"));
  recipe.code = text_of(kb::field(row, "code"));
  recipe.notes = text_of(kb::field(row, "notes"));
  return recipe;
}

// Query tokens {save, document} against the terms `Save`, `save document` score 2, because _tokens
// returns a set and the repeated word counts once. An intent `save` adds 1, but an intent `save
// document` adds nothing: it is looked up whole, and no token contains a space.
int score_tokens(const std::set<std::string>& query_tokens, const Recipe& recipe) {
  if (query_tokens.empty()) return 0;
  std::string terms;
  for (const auto& term : recipe.task_terms) {
    // Without the space, the terms `save` and `part` would merge into the single token `savepart`.
    if (!terms.empty()) terms += ' ';
    terms += term;
  }
  int score = 0;
  for (const auto& token : _tokens(terms)) score += static_cast<int>(query_tokens.count(token));
  for (const auto& intent : recipe.intents) {
    if (!intent.empty() && query_tokens.count(brevane::text::lower(intent))) ++score;
  }
  return score;
}

std::u32string rstrip(std::u32string text) {
  while (!text.empty() && brevane::text::is_space(text.back())) text.pop_back();
  return text;
}

serve::graph_search::SingleEntryCache<Recipes> cache;

}  // namespace

constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

Recipes read_recipes(const fs::path& path) {
  Recipes recipes;
  const auto text = serve::graph_search::read_optional_text(path);
  if (!text) return recipes;
  // A curated file edited by hand: one bad line or a byte-order mark from an
  // editor must not hide every other recipe.
  std::string_view body = *text;
  if (body.starts_with(UTF8_BYTE_ORDER_MARK)) body.remove_prefix(UTF8_BYTE_ORDER_MARK.size());
  const kb::JsonLinesOptions lenient{.not_json = kb::BadLine::skip, .not_object = kb::NonObjectRow::skip};
  kb::for_each_json_line(body, path, lenient,
                         [&](kb::Json&& row, std::size_t) { recipes.push_back(recipe_from(row)); });
  return recipes;
}

fs::path recipes_file() { return serve::config::settings().KB_DIR / "recipes" / "recipes.jsonl"; }

std::shared_ptr<const Recipes> load_recipes() {
  return cache.get([] { return serve::graph_search::read_for_cache<Recipes>(read_recipes, recipes_file()); });
}

std::set<std::string> _tokens(std::string_view text) {
  std::set<std::string> tokens;
  for (const auto token : token_pattern().find_all(text)) tokens.insert(brevane::text::lower(token));
  return tokens;
}

int _score(std::string_view query, const Recipe& recipe) { return score_tokens(_tokens(query), recipe); }

std::vector<Recipe> select_recipes(const Recipes& recipes, std::string_view query, int limit) {
  // Must precede the loop that casts limit to an unsigned size, where -1 would become a huge count
  // and select every scored recipe.
  if (limit <= 0) return {};
  const auto query_tokens = _tokens(query);
  // Holds pointers into the caller's list, so sorting moves no recipe and only the chosen ones are
  // copied.
  std::vector<std::pair<int, const Recipe*>> scored;
  for (const auto& recipe : recipes) {
    const int score = score_tokens(query_tokens, recipe);
    if (score > 0) scored.emplace_back(score, &recipe);
  }
  // Scores 2, 3, 2 with ids b, c, a come out as c, a, b. The stable sort is what keeps file order
  // when score and id are both equal.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->id < b.second->id;
  });
  std::vector<Recipe> out;
  for (std::size_t i = 0; i < scored.size() && out.size() < static_cast<std::size_t>(limit); ++i) {
    out.push_back(*scored[i].second);
  }
  return out;
}

// The temporary shared_ptr keeps the list alive until the call returns, and the result holds
// copies, so nothing refers to the cached list afterwards.
std::vector<Recipe> select_recipes(std::string_view query, int limit) {
  return select_recipes(*load_recipes(), query, limit);
}

// The setup line is written even when there is nothing to set up; the notes and code parts are
// left out when empty.
std::string render_recipe(const Recipe& recipe) {
  std::string text = "- " + recipe.title + "  [recipe:" + recipe.id + "]";
  text += "\n  setup: ";
  if (recipe.setup.empty()) {
    text += "(none)";
  } else {
    for (std::size_t i = 0; i < recipe.setup.size(); ++i) text += (i ? ", " : "") + recipe.setup[i];
  }
  if (!recipe.notes.empty()) text += "\n  notes: " + recipe.notes;
  if (!recipe.code.empty()) {
    text += "\n  code:\n";
    // Trailing white space goes before the split, so line breaks at the end of the code do not
    // become lines holding only the indent.
    const std::u32string code = rstrip(brevane::text::to_code_points(recipe.code));
    const auto lines = brevane::text::splitlines(code);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) text += '\n';
      text += "    " + brevane::text::from_code_points(lines[i]);
    }
  }
  return text;
}

}  // namespace serve::recipes
