// The analytics summary as one static, self-contained HTML page: four number
// cards, a latency table, five count tables and the recent failures. Inline
// style sheet only; no scripts, images or links.
//
//   write_html_dashboard(summarize_log_dir(), ".tmp/analytics.html");
//
// Pure rendering; writing replaces the file in place.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace brevane::cli {

// Any record is accepted; missing parts show "None" or empty tables.
std::string render_html_dashboard(const nlohmann::ordered_json& summary);

// Creates the parent folders, writes the page as UTF-8 and returns `path`
// in normal form (relative when given relative). File errors propagate.
std::filesystem::path write_html_dashboard(const nlohmann::ordered_json& summary, const std::filesystem::path& path);

}  // namespace brevane::cli
