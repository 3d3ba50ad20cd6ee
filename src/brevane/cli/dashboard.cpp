/*
 * Turns the analytics summary into a finished HTML page and stores it at a given path. The page is
 * one string that grows from top to bottom: fixed markup is appended as literals, and small
 * helpers return ready fragments for the cards, rows and tables. Values are looked up by key, and
 * a sparse summary still gives a whole page. The writing function renders the page itself, so a
 * caller needs just that one call.
 */
#include "brevane/cli/dashboard.h"

#include "brevane/cli/analytics.h"
#include "brevane/text/join.h"

#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace brevane::cli {
namespace {

using Json = nlohmann::ordered_json;

// Each string becomes one line of the style element, copied in without escaping, so it has to be
// valid CSS as it stands.
const char* const STYLE_RULES[] = {
    "body { font-family: \"Segoe UI\", Arial, sans-serif; margin: 32px; color: #1f2937; }",
    "h1 { margin-bottom: 4px; }",
    ".meta { color: #4b5563; margin-bottom: 24px; }",
    ".cards { display: grid; grid-template-columns: repeat(4, minmax(140px, 1fr)); gap: 12px; }",
    ".card { border: 1px solid #d1d5db; border-radius: 6px; padding: 12px; }",
    ".value { font-size: 24px; font-weight: 600; }",
    "table { border-collapse: collapse; width: 100%; margin-bottom: 24px; }",
    "td, th { border: 1px solid #d1d5db; padding: 6px 8px; text-align: left; }",
    "th { background: #f3f4f6; }",
};

// Works byte by byte in a single pass, so the ampersand of an entity just written is not escaped
// again: R&D becomes R&amp;D. Bytes of multi-byte UTF-8 characters match no case and pass through
// unchanged.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// Returns a reference into the record, or to one shared null that is static so it outlives the
// call. The record has to live as long as the result is used, so a temporary must not be passed.
const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Rows keep the order of the counts in the record, as ordered_json preserves insertion order.
// Anything but an object, such as the null from member_or_null, leaves the heading with an empty
// table.
std::string count_table(const std::string& title, const Json& counts) {
  std::vector<std::string> rows;
  if (counts.is_object()) {
    for (const auto& [key, count] : counts.items()) {
      rows.push_back("<tr><td>" + escaped(key) + "</td><td>" + text_form(count) + "</td></tr>");
    }
  }
  return "<h2>" + escaped(title) + "</h2><table><tbody>" + brevane::text::join(rows, "\n") + "</tbody></table>";
}

std::string recent_error_rows(const Json& recent) {
  std::vector<std::string> rows;
  if (recent.is_array()) {
    for (const Json& event : recent) {
      std::string row = "<tr>";
      // These keys follow the order of the header cells Time, Service, Endpoint, Error, Request in
      // render_html_dashboard; a change to one list needs the same change to the other.
      for (const char* key : {"ts", "service", "endpoint", "error_code", "request_id"}) {
        row += "<td>" + escaped(text_form_of(event, key)) + "</td>";
      }
      rows.push_back(row + "</tr>");
    }
  }
  return brevane::text::join(rows, "\n");
}

std::string card(const char* label, const Json& summary, const char* key) {
  return "    <div class=\"card\"><div>" + std::string(label) + "</div><div class=\"value\">" +
         text_form_of(summary, key) + "</div></div>\n";
}

std::string latency_row(const char* label, const Json& latency, const char* key) {
  return "    <tr><td>" + std::string(label) + "</td><td>" + text_form_of(latency, key) + "</td></tr>\n";
}

}  // namespace

std::string render_html_dashboard(const Json& summary) {
  std::string page = "<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
                     "  <title>BREVANE Analytics</title>\n  <style>\n";
  for (const char* rule : STYLE_RULES) page += "    " + std::string(rule) + "\n";
  page += "  </style>\n</head>\n<body>\n  <h1>BREVANE Analytics</h1>\n";
  page += "  <div class=\"meta\">log_dir: " + escaped(text_form_of(summary, "log_dir")) + "</div>\n";
  page += "  <div class=\"cards\">\n";
  page += card("Total Events", summary, "total_events");
  page += card("Error Events", summary, "error_events");
  page += card("Code Submissions", summary, "code_submission_events");
  page += card("Unique Code Hashes", summary, "unique_code_hashes");
  page += "  </div>\n  <h2>Latency</h2>\n  <table><tbody>\n";
  const Json& latency = member_or_null(summary, "duration_ms");
  page += latency_row("p50 ms", latency, "p50");
  page += latency_row("p95 ms", latency, "p95");
  page += latency_row("max ms", latency, "max");
  page += "  </tbody></table>\n";
  const std::pair<const char*, const char*> tables[] = {{"Services", "by_service"},
                                                        {"Endpoints", "by_endpoint"},
                                                        {"Statuses", "by_status"},
                                                        {"Error Codes", "by_error_code"},
                                                        {"Backends", "by_backend"}};
  for (const auto& [title, key] : tables) page += "  " + count_table(title, member_or_null(summary, key)) + "\n";
  page += "  <h2>Recent Errors</h2>\n  <table>\n"
          "    <thead><tr><th>Time</th><th>Service</th><th>Endpoint</th><th>Error</th><th>Request</th></tr></thead>\n";
  page += "    <tbody>" + recent_error_rows(member_or_null(summary, "recent_errors")) + "</tbody>\n";
  page += "  </table>\n</body>\n</html>\n";
  return page;
}

std::filesystem::path write_html_dashboard(const Json& summary, const std::filesystem::path& path) {
  // Purely textual: a/../b.html becomes b.html without a look at the disk.
  const std::filesystem::path target = path.lexically_normal();
  // A bare file name has no parent, and there is then no folder to create.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  std::ofstream out;
  // Set before the open so that a failed open throws too, not just a failed write.
  out.exceptions(std::ios::failbit | std::ios::badbit);
  out.open(target, std::ios::binary | std::ios::trunc);
  out << render_html_dashboard(summary);
  return target;
}

}  // namespace brevane::cli
