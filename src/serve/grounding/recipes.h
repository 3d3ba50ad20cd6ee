// Validated operation recipes: curated multi-step script scaffolds for flows
// agents often get wrong, read from recipes/recipes.jsonl of the knowledge
// base, selected for a task text by shared tokens and rendered as a text
// block.
//
//   for (const auto& r : select_recipes("save the active document"))
//     std::cout << render_recipe(r);
//   // - Save active document  [recipe:save_active_doc]
//   //   setup: ensure_part_doc
//   //   code:
//   //     def run(app): ...
//
// load_recipes reads the configured file once per process (a missing file is
// cached as no recipes, an unreadable one is no recipes until it can be
// read, one that is not UTF-8 is cached as no recipes). Recipes are
// immutable and shared; every function is safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace serve::recipes {

namespace fs = std::filesystem;

struct Recipe {
  std::string id;
  std::string title;
  std::vector<std::string> intents;
  std::vector<std::string> task_terms;
  std::vector<std::string> setup;
  std::string code;
  std::string notes;

  bool operator==(const Recipe&) const = default;
};
using Recipes = std::vector<Recipe>;

inline constexpr int DEFAULT_RECIPE_LIMIT = 2;

// The recipes of the file at `path` in file order; none when no file exists.
// A leading byte-order mark is dropped and lines that are not JSON objects are
// skipped. Throws std::system_error when the file cannot be read and
// serve::kb::KnowledgeBaseFormatError when it is not UTF-8.
Recipes read_recipes(const fs::path& path);

// settings().KB_DIR / "recipes" / "recipes.jsonl".
fs::path recipes_file();

// The recipes of recipes_file(), kept from the first read that succeeds. A
// file that cannot be read (a folder, no permission) gives no recipes for
// this call, as a missing one does, and is read again by the next call.
std::shared_ptr<const Recipes> load_recipes();

// The distinct lower-cased tokens of `text`: runs of ASCII letters and
// digits, or of characters U+0400..U+04FF.
std::set<std::string> _tokens(std::string_view text);

// Query tokens shared with the recipe's task terms, plus 1 per intent that is
// a query token.
int _score(std::string_view query, const Recipe& recipe);

// At most `limit` recipes scoring above 0, by descending score, then id
// (equal ones in file order). A limit of 0 or below selects nothing.
std::vector<Recipe> select_recipes(const Recipes& recipes, std::string_view query, int limit = DEFAULT_RECIPE_LIMIT);
// Over load_recipes(); its errors propagate.
std::vector<Recipe> select_recipes(std::string_view query, int limit = DEFAULT_RECIPE_LIMIT);

// The recipe's text block, lines joined with "\n", no final line feed.
std::string render_recipe(const Recipe& recipe);

}  // namespace serve::recipes
