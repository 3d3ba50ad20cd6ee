/*
 * Runs through a fixed table of JSON Lines files, tests each under the rule set beside it, and
 * sorts the findings into files without usable content and files with skipped lines.
 * OptionalFiles::check computes and logs them first and then replaces the kept result under the
 * mutex, so a reader sees the whole old result or the whole new one. The two JSON getters lock
 * separately, so a check may fall between them.
 */
#include "serve/http/optional_files.h"

#include "serve/foundation/config.h"
#include "serve/grounding/recipes.h"
#include "serve/index/app_const.h"
#include "serve/index/kb_file_check.h"

#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace serve::api {
namespace {

// A JSON Lines file of the knowledge base and how its reader takes its lines.
struct KbFile {
  const char* name;
  std::filesystem::path path;
  // Has to match how the file's reader treats lines, or the reported count differs from what the
  // service really skips.
  serve::kb::JsonLinesRule rule;
  bool optional = true;
};

// The order of this table is the order of the warnings and of both JSON lists. Rule fields not
// named here keep the defaults of JsonLinesRule.
std::vector<KbFile> json_lines_files() {
  const auto& s = serve::config::settings();
  return {
      {"graph/static_edges.jsonl", s.GRAPH_EDGES, {.skips_non_objects = false}, false},
      {"graph/cast_groups.jsonl", s.CAST_GROUPS, {}},
      {"graph/validation_results.jsonl", s.VALIDATION_RESULTS, {.skips_non_objects = false}},
      // Read as bytes: a byte that is not UTF-8 spoils only its line.
      {"app_kb/app_constants.jsonl", serve::app_const::APP_CONSTANTS(), {.needs_utf8 = false}},
      {"recipes/recipes.jsonl", serve::recipes::recipes_file(), {.drops_byte_order_mark = true}},
  };
}

std::string unreadable(const std::system_error& error) {
  return std::string("unreadable: ") + std::strerror(error.code().value());
}

// Why an optional file holds nothing, when it does not; its skipped lines
// go to `damaged`. The edges file is checked for skipped lines only: start-up
// refuses it when it holds nothing.
std::optional<std::string> check_file(const KbFile& file, std::vector<DamagedFile>& damaged) {
  // Tested first, so the line check below runs only on files without such a problem.
  if (auto problem = serve::kb::kb_file_problem(file.path)) {
    return file.optional ? problem : std::nullopt;
  }
  serve::kb::JsonLinesDamage damage;
  try {
    damage = serve::kb::json_lines_damage(file.path, file.rule);
  } catch (const std::system_error& error) {
    return unreadable(error);
  }
  // Comes before the line count, so a file rejected as a whole is not also listed as damaged.
  if (damage.not_utf8) return std::string("not valid UTF-8");
  if (damage.skipped_lines > 0) damaged.push_back({file.name, damage.skipped_lines, file.path});
  return std::nullopt;
}

}  // namespace

KnowledgeBaseDamage knowledge_base_damage() {
  KnowledgeBaseDamage damage;
  for (const auto& file : json_lines_files()) {
    // A file ends up in at most one list: check_file adds to `damaged` only when it then returns
    // nothing.
    if (auto problem = check_file(file, damage.damaged)) {
      damage.missing.push_back({file.name, std::move(*problem), file.path});
    }
  }
  return damage;
}

void OptionalFiles::check(std::ostream& log) {
  auto damage = knowledge_base_damage();
  for (const auto& file : damage.missing) {
    log << "context service: warning: optional knowledge-base file " << file.name << " is " << file.reason << " ("
        << file.path.string() << "); the service goes on without its data" << std::endl;
  }
  for (const auto& file : damage.damaged) {
    log << "context service: warning: knowledge-base file " << file.name << ": " << file.skipped_lines
        << (file.skipped_lines == 1 ? " line" : " lines") << " skipped, not readable as rows (" << file.path.string()
        << "); the service goes on with the rest" << std::endl;
  }
  // Locked only for the swap, so slow file reads and log writes never hold up the getters.
  std::lock_guard lock(mutex_);
  damage_ = std::move(damage);
}

nlohmann::ordered_json OptionalFiles::to_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& file : damage_.missing) list.push_back({{"name", file.name}, {"reason", file.reason}});
  return list;
}

nlohmann::ordered_json OptionalFiles::damaged_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& file : damage_.damaged) list.push_back({{"name", file.name}, {"skipped_lines", file.skipped_lines}});
  return list;
}

}  // namespace serve::api
