/*
 * Assembles the text context for a task prompt from the index, the transition graph, the curated
 * constants, the recipes and optional semantic retrieval. search_context owns one vector of
 * strings; the add_ helpers append to it in call order, and a final join turns it into the block,
 * so the order of calls is the order of sections. Section headings begin with a line break, which
 * the join turns into a blank line above each. Constants, recipes and retrieval drop out on a
 * std::exception, while one thrown by the member or navigation sections reaches the caller.
 */
#include "serve/context/context_block.h"

#include "brevane/runtime/environment.h"
#include "brevane/text/join.h"
#include "brevane/text/unicode.h"
#include "serve/context/semantic_context.h"
#include "serve/context/structured_paths.h"
#include "serve/graph/coclass_record.h"
#include "serve/graph/dedupe.h"
#include "serve/graph/members.h"
#include "serve/graph/path_text.h"
#include "serve/graph/task_signals.h"
#include "serve/grounding/recipes.h"
#include "serve/index/app_const.h"

#include <optional>
#include <unordered_set>

namespace serve::graph_search {
namespace {

namespace kb = serve::kb;

std::optional<std::string> primary_of(const std::vector<std::string>& types) {
  for (const auto& type : types) {
    if (type.starts_with("I")) return type;
  }
  return std::nullopt;
}

void add_members(std::vector<std::string>& elements, const Index& ix, std::string_view iface, int limit) {
  for (const auto& line : members_of(ix, iface, limit)) elements.push_back("  - " + line);
}

// Besides the members, names the other interfaces of the same coclass record, since a cast can
// reach them. Without a record the section ends after the members.
void add_primary_section(std::vector<std::string>& elements, const Index& ix, const std::string& primary,
                         int max_members) {
  elements.push_back("\nPrimary type " + primary + " members:");
  add_members(elements, ix, primary, max_members);
  const auto record = coclass_record(primary);
  if (!record) return;
  std::string siblings;
  for (const auto& name : kb::field(*record, "interfaces")) {
    const auto text = kb::plain_text(name);
    if (text == primary) continue;
    if (!siblings.empty()) siblings += ", ";
    siblings += text;
  }
  // A record that lists only the primary type leaves the string empty, and no bridge line is
  // written.
  if (!siblings.empty()) elements.push_back("  cast bridge: " + primary + " is co-implemented with " + siblings);
}

// Types from the prompt go ahead of the core targets, so their paths come first and a type in both
// lists is searched once. A target with no path within NAVIGATION_DEPTH is skipped; the heading
// stays even if none is found.
void add_navigation(std::vector<std::string>& elements, const TransitionGraph& tg, std::string_view start,
                    const std::vector<std::string>& primary_types) {
  elements.emplace_back("\nNavigation paths (how to reach common interfaces):");
  std::vector<std::string> targets = primary_types;
  targets.insert(targets.end(), _CORE_TARGETS.begin(), _CORE_TARGETS.end());
  for (const auto& target : _dedupe(targets)) {
    if (target == start) continue;
    const auto path = tg.path(start, target, NAVIGATION_DEPTH);
    if (!path) continue;
    elements.push_back("  - " + std::string(start) + " -> " + target + ": " + _format_path(*path));
  }
}

// Interfaces named in the task, visited in order of first appearance.
void add_named_interfaces(std::vector<std::string>& elements, const Index& ix, std::string_view prompt) {
  std::unordered_set<std::string_view> words;
  std::vector<std::string> lines;
  for (const auto word : _WORD_RE().find_all(prompt)) {
    // Words of three bytes or fewer are dropped first. The insert comes before the index lookup,
    // so a repeated word is looked up once even when it names no type.
    if (word.size() <= 3 || !words.insert(word).second) continue;
    if (!ix.type_node(word)) continue;
    for (const auto& line : members_of(ix, word, NAMED_INTERFACE_MEMBERS)) lines.push_back("  - " + line);
  }
  // Different interfaces can yield the same member line; it is shown once.
  lines = _dedupe(lines);
  if (lines.empty()) return;
  elements.emplace_back("\nMembers of interfaces named in the task:");
  elements.insert(elements.end(), lines.begin(), lines.end());
}

std::vector<serve::app_const::AppConstRecord> constant_groups(std::string_view prompt) {
  try {
    return serve::app_const::relevant_app_consts(prompt, CONSTANT_GROUPS);
  } catch (const std::exception&) {
    return {};  // the constants section is optional
  }
}

void add_constants(std::vector<std::string>& elements, std::string_view prompt) {
  const auto groups = constant_groups(prompt);
  if (groups.empty()) return;
  elements.emplace_back("\nCurated application constants (not in type library):");
  for (const auto& record : groups) {
    std::string values;
    const auto& entries = record.group.values;
    // Values past the cap are cut without a marker. Two entries A=1 and B=2 give "A=1, B=2".
    for (std::size_t i = 0; i < entries.size() && i < VALUES_PER_CONSTANT_GROUP; ++i) {
      if (i) values += ", ";
      values += kb::plain_text(kb::field(entries[i], "name")) + "=" + kb::plain_text(kb::field(entries[i], "value"));
    }
    elements.push_back("  - " + record.group.name + ": " + values);
  }
}

std::vector<serve::recipes::Recipe> recipes_for(std::string_view prompt) {
  try {
    return serve::recipes::select_recipes(prompt, serve::recipes::DEFAULT_RECIPE_LIMIT);
  } catch (const std::exception&) {
    return {};  // an unreadable recipes file leaves the section out
  }
}

void add_recipes(std::vector<std::string>& elements, std::string_view prompt) {
  const auto recipes = recipes_for(prompt);
  if (recipes.empty()) return;
  elements.emplace_back("\nValidated operation recipes (few-shot / fast path; not core logic):");
  for (const auto& recipe : recipes) elements.push_back(serve::recipes::render_recipe(recipe));
}

void add_semantic(std::vector<std::string>& elements, const Index& ix, const TransitionGraph& tg,
                  std::string_view prompt, std::string_view start, const ContextSources& sources) {
  if (!semantic_enabled()) return;
  try {
    // The section is built in full before anything is appended, so a throw here leaves no partial
    // text in the block.
    auto text = _semantic_api_context(ix, tg, prompt, start, SEMANTIC_HITS, sources);
    if (!text.empty()) elements.push_back("\n" + text);
  } catch (const std::exception&) {
    // Retrieval is optional here: the block goes on without the section.
  }
}

}  // namespace

// On by default: an unset variable counts as "1". Case and surrounding spaces are ignored, so "
// OFF " turns retrieval off, while an unlisted value such as "2" leaves it on.
bool semantic_enabled() {
  const auto value = brevane::text::lower(brevane::text::strip(brevane::runtime::process_env("ZURAZA_SEMANTIC").value_or("1")));
  return !(value == "0" || value == "false" || value == "no" || value == "off");
}

std::string search_context(const Index& ix, const TransitionGraph& tg, std::string_view prompt, std::string_view start,
                           int max_members, const ContextSources& sources) {
  const auto primary_types = _explicit_type_tokens(ix, prompt);
  const auto primary = primary_of(primary_types);

  std::vector<std::string> elements{CONTEXT_HEADER};
  // A primary type equal to the entry point takes the other branch, so its members are not listed
  // twice and get the full max_members.
  if (primary && *primary != start) {
    add_primary_section(elements, ix, *primary, max_members);
    elements.push_back("\nEntry point " + std::string(start) + " members (navigation footnote):");
    // With a primary type ahead of it, the entry point gets the smaller of the two limits, so a
    // low max_members still holds.
    add_members(elements, ix, start, std::min(max_members, ENTRY_FOOTNOTE_MEMBERS));
  } else {
    elements.push_back("\nEntry point " + std::string(start) + " members:");
    add_members(elements, ix, start, max_members);
  }
  add_navigation(elements, tg, start, primary_types);
  add_named_interfaces(elements, ix, prompt);
  add_constants(elements, prompt);
  add_recipes(elements, prompt);
  add_semantic(elements, ix, tg, prompt, start, sources);
  elements.emplace_back(CONTEXT_FOOTER);

  return brevane::text::join(elements, "\n");
}

}  // namespace serve::graph_search
