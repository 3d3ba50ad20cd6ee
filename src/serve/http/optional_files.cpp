#include "serve/http/optional_files.h"

#include "serve/foundation/config.h"
#include "serve/grounding/recipes.h"
#include "serve/index/app_const.h"
#include "serve/index/kb_file_check.h"

#include <utility>

namespace serve::api {

std::vector<MissingOptionalFile> missing_optional_files() {
  const auto& s = serve::config::settings();
  const std::pair<const char*, std::filesystem::path> files[] = {
      {"graph/cast_groups.jsonl", s.CAST_GROUPS},
      {"graph/validation_results.jsonl", s.VALIDATION_RESULTS},
      {"app_kb/app_constants.jsonl", serve::app_const::APP_CONSTANTS()},
      {"recipes/recipes.jsonl", serve::recipes::recipes_file()},
  };
  std::vector<MissingOptionalFile> missing;
  for (const auto& [name, path] : files) {
    if (auto problem = serve::kb::kb_file_problem(path)) missing.push_back({name, std::move(*problem), path});
  }
  return missing;
}

void OptionalFiles::check(std::ostream& log) {
  auto missing = missing_optional_files();
  for (const auto& file : missing) {
    log << "context service: warning: optional knowledge-base file " << file.name << " is " << file.reason << " ("
        << file.path.string() << "); the service goes on without its data" << std::endl;
  }
  std::lock_guard lock(mutex_);
  files_ = std::move(missing);
}

nlohmann::ordered_json OptionalFiles::to_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& file : files_) list.push_back({{"name", file.name}, {"reason", file.reason}});
  return list;
}

}  // namespace serve::api
