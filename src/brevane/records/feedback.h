// Bounded agent-facing feedback: a text that fits the character and line
// limits comes back trimmed; a longer one is cut to a short prefix that ends
// with a "Details: <path>" line naming a markdown detail file, which holds the
// full text and a bounded copy of the raw payload.
//
//   auto text = compact_feedback(long_text, "search", payload);
//   // "line 1\n...\nline 10\n...\nDetails: /app/.tmp/feedback/search-20261219-064512-042.md"
//
// The limits come from the ZURAZA_FEEDBACK_* variables, read once per process
// (process_feedback_env); tests pass a FeedbackEnv of their own. The detail
// folder is ZURAZA_FEEDBACK_DIR, else .tmp/feedback of the application
// folder (else of the current folder), looked up at every write, and the
// Details line names the file by its absolute path, so an agent started in
// any folder finds it. Detail files are created exclusively, so two
// spills never share a file, whatever the clock says. Safe from any thread.
#pragma once

#include "brevane/records/printed_form.h"
#include "brevane/runtime/environment.h"
#include "brevane/runtime/portable.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brevane::records {

namespace fs = std::filesystem;

struct FeedbackLimits {
  std::int64_t max_chars = 1200;          // characters of a feedback text
  std::int64_t max_lines = 12;            // lines of a feedback text
  std::int64_t max_artifact_chars = 24000;  // characters of a whole detail file
  std::int64_t max_string_chars = 1800;   // one text inside the payload copy
  std::int64_t max_list_items = 10;       // items kept of one payload list
  std::int64_t max_dict_items = 30;       // keys kept of one payload map

  // ZURAZA_FEEDBACK_MAX_CHARS, _MAX_LINES, _ARTIFACT_MAX_CHARS,
  // _STRING_MAX_CHARS, _LIST_ITEMS and _DICT_ITEMS; a variable that is unset
  // or no integer text keeps the default.
  static FeedbackLimits from_env(const runtime::EnvLookup& env);
};

// What compaction reads of the outside world.
struct FeedbackEnv {
  FeedbackLimits limits = {};
  runtime::EnvLookup env = runtime::process_env;  // ZURAZA_FEEDBACK_DIR, at each write
  std::function<std::optional<fs::path>()> app_dir = portable::app_dir_from_env_or_exe;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// The process's settings: limits read from the environment on first use.
const FeedbackEnv& process_feedback_env();

// Absent for absent or blank feedback; the trimmed text when it fits; else the
// cut text with its Details line ("Details: artifact unavailable" when the
// detail file cannot be written). Failures other than file-system ones reach
// the caller.
std::optional<std::string> compact_feedback(const std::optional<std::string>& feedback,
                                            const std::optional<std::string>& kind = std::nullopt,
                                            const std::optional<Json>& raw = std::nullopt,
                                            const FeedbackEnv& env = process_feedback_env());

// Writes one detail file and returns its path; file-system failures throw.
fs::path write_feedback_artifact(const std::optional<std::string>& kind, const std::string& feedback,
                                 const std::optional<Json>& raw = std::nullopt,
                                 const FeedbackEnv& env = process_feedback_env());

// The pieces, exposed for their own tests.
bool fits(std::string_view text, const FeedbackLimits& limits);
std::string compact_prefix(std::string_view text, std::int64_t budget, const FeedbackLimits& limits);
std::string enforce_limits(std::string_view text, const FeedbackLimits& limits);
// Head and tail of a text longer than `limit` code points, joined by
// "... omitted N chars ...", N being the characters left out.
std::string truncate_text(std::string_view text, std::int64_t limit);
// A copy of `value` with every list, map and text bounded, four levels deep.
Json compact_value(const Json& value, const FeedbackLimits& limits, int depth = 0);
std::string artifact_markdown(const std::optional<std::string>& kind, const std::string& feedback,
                              const std::optional<Json>& raw, const FeedbackLimits& limits);
// The file-name stem of a kind word: "Verify Code!" -> "verify-code".
std::string safe_stem(const std::optional<std::string>& kind);
// The absolute detail folder of `env`.
fs::path feedback_dir(const FeedbackEnv& env);

}  // namespace brevane::records
