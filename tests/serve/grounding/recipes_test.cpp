/*
 * Follows recipes from text to output: token sets drive a score, the score filters and ranks, and
 * the chosen recipes become prompt text or JSON rows. The tests build recipes in memory or write
 * JSON Lines files to a temporary directory, so their numbers can be traced by hand. The last test
 * goes through load_recipes instead and depends on the contents of the bundled recipes.
 */
#include "serve/grounding/recipes.h"
#include "serve/grounding/recipe_records.h"

#include "serve/index/kb_file.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace serve::recipes {
namespace {

using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Recipe recipe(std::string id, std::vector<std::string> task_terms, std::vector<std::string> intents = {}) {
  Recipe r;
  r.id = id;
  r.title = id;
  r.task_terms = std::move(task_terms);
  r.intents = std::move(intents);
  return r;
}

std::vector<std::string> ids(const std::vector<Recipe>& recipes) {
  std::vector<std::string> out;
  for (const auto& r : recipes) out.push_back(r.id);
  return out;
}

TEST(RecipeTokensTest, LatinAndCyrillicRuns) {
  // Tokens come back lowercased and sorted, not in text order: digits, then Latin, then Cyrillic.
  // A digit next to a Latin letter stays in one token, while a change of script or an underscore
  // splits.
  EXPECT_THAT(_tokens("Сохранить ДОКУМЕНТ 3D"), ElementsAre("3d", "документ", "сохранить"));
  EXPECT_THAT(_tokens("abcДеталь"), ElementsAre("abc", "деталь"));
  EXPECT_THAT(_tokens("ensure_part_doc"), ElementsAre("doc", "ensure", "part"));
  EXPECT_THAT(_tokens("Ёлка ёж"), ElementsAre("ёж", "ёлка"));
  EXPECT_THAT(_tokens(" .,;-- "), IsEmpty());
}

TEST(RecipeScoreTest, SharedTokensPlusIntents) {
  // The query shares save, active and document with the task terms, which gives 3, and the intent
  // save adds 1.
  EXPECT_EQ(_score("save the active document", recipe("r", {"active document", "save"}, {"save"})), 4);
  // The shared token document gives 1, which leaves a single point for the three intents together;
  // the empty intent must not count as a match.
  EXPECT_EQ(_score("save the document", recipe("r", {"active document"}, {"SAVE", "save document", ""})), 2);
  EXPECT_EQ(_score("!!!", recipe("r", {"active document"}, {"save"})), 0);
  // intents count once each, repeats included
  EXPECT_EQ(_score("save", recipe("r", {}, {"save", "save"})), 2);
}

TEST(SelectRecipesTest, OrdersByScoreThenIdThenFileOrder) {
  auto first_b = recipe("b", {"part"});
  first_b.title = "first b";
  auto second_b = recipe("b", {"part"});
  second_b.title = "second b";
  // Against the query below, z shares save, part and document for 3, a and both b recipes share
  // part for 1, and none scores 0, which keeps it out even when the limit has room.
  const Recipes recipes = {recipe("z", {"save part document"}), first_b, recipe("a", {"part"}), second_b,
                           recipe("none", {"sketch"})};
  const auto selected = select_recipes(recipes, "save the part document", 5);
  EXPECT_THAT(ids(selected), ElementsAre("z", "a", "b", "b"));
  // Equal score and equal id fall back to input order, so an unstable sort could swap these two.
  EXPECT_EQ(selected[2].title, "first b");
  // The default limit is two.
  EXPECT_THAT(ids(select_recipes(recipes, "save the part document")), ElementsAre("z", "a"));
  EXPECT_THAT(select_recipes(recipes, "save the part document", 0), IsEmpty());
  EXPECT_THAT(select_recipes(recipes, "   "), IsEmpty());
}

TEST(ReadRecipesTest, FieldsAndDefaults) {
  TempDir dir;
  const auto path = dir.write("recipes/recipes.jsonl",
                              R"({"id":"save_doc","title":"Save","intents":["save"],"task_terms":["save document"],)"
                              R"("setup":["ensure_part_doc"],"code":"def run(app):\n    pass\n","notes":"n","extra":1})"
                              "\n\n  \n"
                              R"({"id":"no_title","title":null,"setup":null,"code":false})" "\n"
                              R"({"notes":""})" "\n");
  const auto recipes = read_recipes(path);
  ASSERT_EQ(recipes.size(), 3u);
  EXPECT_EQ(recipes[0], (Recipe{"save_doc", "Save", {"save"}, {"save document"}, {"ensure_part_doc"},
                                "def run(app):\n    pass\n", "n"}));
  // A null title falls back to the id, and null or false in the other fields reads as empty.
  EXPECT_EQ(recipes[1], (Recipe{"no_title", "no_title", {}, {}, {}, "", ""}));
  EXPECT_EQ(recipes[2].title, "recipe");
  EXPECT_EQ(recipes[2].id, "");
  // A missing file means no recipes, whereas a path that exists but cannot be read as a file
  // throws in the next test.
  EXPECT_THAT(read_recipes(dir.path() / "absent.jsonl"), IsEmpty());
}

TEST(ReadRecipesTest, BadLinesAreSkippedAndAByteOrderMarkIsDropped) {
  TempDir dir;
  const auto recipes = read_recipes(dir.write(
      "r.jsonl", "\xEF\xBB\xBF{\"id\":\"first\"}\nnot json\n[1]\n{\"id\":\"last\"}\n"));
  ASSERT_EQ(recipes.size(), 2u);
  EXPECT_EQ(recipes[0].id, "first");
  EXPECT_EQ(recipes[1].id, "last");
  // Broken JSON costs one line, but a byte that is not valid UTF-8 rejects the whole file.
  EXPECT_THROW(read_recipes(dir.write("r.jsonl", "{\"id\":\"\xff\"}\n")), serve::kb::KnowledgeBaseFormatError);
  std::filesystem::create_directories(dir.path() / "folder.jsonl");
  EXPECT_THROW(read_recipes(dir.path() / "folder.jsonl"), std::system_error);
}

TEST(RenderRecipeTest, Blocks) {
  Recipe full{"save_doc", "Save the document", {}, {}, {"ensure_part_doc", "reset"},
              "\ndef run(app):\r\n    doc = app.ActiveDocument\n\n    doc.Save()\u2028# end  \n\n", "keep\nas is"};
  // CRLF, LF and U+2028 each end a code line, and every line, blank ones included, is indented by
  // four spaces. White space at the end of the code is dropped, but the leading blank line stays.
  // Notes go in as they are, so their second line has no indent.
  EXPECT_EQ(render_recipe(full),
            "- Save the document  [recipe:save_doc]\n"
            "  setup: ensure_part_doc, reset\n"
            "  notes: keep\nas is\n"
            "  code:\n"
            "    \n"
            "    def run(app):\n"
            "        doc = app.ActiveDocument\n"
            "    \n"
            "        doc.Save()\n"
            "    # end");
  EXPECT_EQ(render_recipe(Recipe{"bare", "Bare", {}, {}, {}, "", ""}), "- Bare  [recipe:bare]\n  setup: (none)");
  // White space alone still counts as code, so the header appears with nothing below it.
  EXPECT_EQ(render_recipe(Recipe{"ws", "Ws", {}, {}, {}, " \n\t ", ""}), "- Ws  [recipe:ws]\n  setup: (none)\n  code:\n");
}

TEST(RecipeRecordsTest, PayloadRows) {
  const Recipes recipes = {
      Recipe{"save_doc", "Save", {"save"}, {"save document"}, {"ensure_part_doc"}, "code()", "notes"},
      recipe("no_setup", {"document"}), recipe("other", {"sketch"}), recipe("third", {"document"})};
  const auto rows = serve::graph_search::_recipe_records(recipes, "save the document");
  // The scores are 3, 1, 0 and 1, and the cap of two rows drops third, which ties with no_setup
  // but has the later id.
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the dumped text also pins the key order; intents, task terms and notes are left out
  // of a row.
  EXPECT_EQ(rows[0].dump(), R"j({"id":"save_doc","title":"Save","setup":["ensure_part_doc"],"code":"code()",)j"
                            R"("validation_source":"data/recipes/recipes.jsonl"})");
  EXPECT_EQ(rows[1].dump(), R"({"id":"no_setup","title":"no_setup","setup":[],"code":"",)"
                            R"("validation_source":"data/recipes/recipes.jsonl"})");
}

}  // namespace
}  // namespace serve::recipes

namespace serve::recipes {
namespace {

// The bundled recipes, through the process-wide loader.
TEST(SampleRecipesTest, SelectsTheTopPartRecipe) {
  const auto recipes = load_recipes();
  EXPECT_EQ(load_recipes(), recipes);
  ASSERT_GE(recipes->size(), 7u);
  const auto selected = select_recipes("получи корневую деталь активного документа 3D");
  ASSERT_FALSE(selected.empty());
  EXPECT_EQ(selected.front().id, "doc3d_top_part");
  EXPECT_THAT(render_recipe(selected.front()),
              testing::StartsWith("- Get the top part of the active 3D document  [recipe:doc3d_top_part]\n"
                                  "  setup: ensure_3d_doc\n  notes: "));
  EXPECT_EQ(serve::graph_search::_recipe_records("save the active document").front()["id"], "save_active_document");
}

}  // namespace
}  // namespace serve::recipes
