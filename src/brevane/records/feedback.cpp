/*
 * Shortens feedback that exceeds its limits and spills the detail to a markdown file.
 * compact_feedback writes the file first, because the length of the resulting Details line decides
 * how much room the prefix gets; compact_prefix then picks whole lines and enforce_limits makes
 * the last cut. The file's content goes through truncate_text and compact_value, which bound it
 * separately. Cutting is done on code points, so a multi-byte UTF-8 character is not split.
 */
#include "brevane/records/feedback.h"

#include "brevane/text/file_write.h"
#include "brevane/text/json_text.h"
#include "brevane/text/lines.h"
#include "brevane/text/number.h"
#include "brevane/text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

namespace brevane::records {
namespace {

constexpr int MAX_DEPTH = 4;
constexpr std::int64_t SUMMARY_CHARS = 240;      // printed form of a deep value
constexpr std::int64_t HEAD_RESERVE = 160;       // room for the marker and the tail
constexpr std::int64_t TAIL_CAP = 120;
constexpr std::int64_t PREFIX_FLOOR = 80;        // a cut text keeps at least this much
constexpr std::int64_t DETAILS_RESERVE = 8;      // "\n...\n" and slack before Details
constexpr std::int64_t CLAMP_RESERVE = 6;        // "\n...\n" in the final clamp
constexpr std::size_t STEM_LENGTH = 48;
// Two spills of one stem within one millisecond get numbered names; past
// this many the folder is clearly not ours to fill.
constexpr int MAX_NAME_ATTEMPTS = 10000;
constexpr const char* FALLBACK_WORD = "feedback";
constexpr std::u32string_view DETAILS_MARK = U"Details:";

// Zero and negative numbers are accepted as given, which is why the users of the limits clamp them
// before using them as sizes.
std::int64_t env_int(const runtime::EnvLookup& env, const char* name, std::int64_t fallback) {
  const auto value = env(name);
  if (!value || value->empty()) return fallback;
  return text::parse_int(*value).value_or(fallback);
}

std::u32string rstrip(std::u32string_view s) {
  std::size_t end = s.size();
  while (end > 0 && text::is_space(s[end - 1])) --end;
  return std::u32string(s.substr(0, end));
}

std::u32string lstrip(std::u32string_view s) {
  std::size_t begin = 0;
  while (begin < s.size() && text::is_space(s[begin])) ++begin;
  return std::u32string(s.substr(begin));
}

// A negative count yields an empty text, so callers may pass a budget that subtraction has driven
// below zero. A count past the end yields the whole text.
std::u32string head(std::u32string_view s, std::int64_t count) {
  return std::u32string(s.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(0, count))));
}

std::u32string join_lines(const std::vector<std::u32string>& lines) {
  std::u32string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += U'\n';
    out += lines[i];
  }
  return out;
}

bool is_details_line(std::u32string_view line) { return line.starts_with(DETAILS_MARK); }

// Searches from the end because the feedback itself may contain lines that begin with the mark;
// the one compact_feedback appends comes last. Returns an owned copy, which stays valid when the
// text behind the views is replaced.
std::optional<std::u32string> last_details_line(const std::vector<std::u32string_view>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (is_details_line(*it)) return std::u32string(*it);
  }
  return std::nullopt;
}

std::string to_utf8(std::u32string_view s) { return text::from_code_points(s); }

std::string timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char out[32];
  return std::string(out, std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &local));
}

std::string milliseconds(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // The second modulo keeps times before the epoch in 0 to 999: for -1 ms, -1 + 1000 gives 999.
  // Padding then turns 42 into "042", so names sort in time order within a second.
  const auto within = ((ms % 1000) + 1000) % 1000;
  std::string digits = std::to_string(within);
  return std::string(3 - digits.size(), '0') + digits;
}

bool stem_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

FeedbackLimits FeedbackLimits::from_env(const runtime::EnvLookup& env) {
  const FeedbackLimits defaults;
  return {
      .max_chars = env_int(env, "ZURAZA_FEEDBACK_MAX_CHARS", defaults.max_chars),
      .max_lines = env_int(env, "ZURAZA_FEEDBACK_MAX_LINES", defaults.max_lines),
      .max_artifact_chars = env_int(env, "ZURAZA_FEEDBACK_ARTIFACT_MAX_CHARS", defaults.max_artifact_chars),
      .max_string_chars = env_int(env, "ZURAZA_FEEDBACK_STRING_MAX_CHARS", defaults.max_string_chars),
      .max_list_items = env_int(env, "ZURAZA_FEEDBACK_LIST_ITEMS", defaults.max_list_items),
      .max_dict_items = env_int(env, "ZURAZA_FEEDBACK_DICT_ITEMS", defaults.max_dict_items),
  };
}

const FeedbackEnv& process_feedback_env() {
  // Initialised once, on the first call, and thread-safe by the language's rule for local statics.
  // Later changes to the limit variables have no effect on these settings.
  static const FeedbackEnv settings{.limits = FeedbackLimits::from_env(runtime::process_env)};
  return settings;
}

bool fits(std::string_view text, const FeedbackLimits& limits) {
  const auto length = static_cast<std::int64_t>(text::code_point_length(text));
  const auto line_feeds = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
  // Line feeds separate lines, so a trimmed text with 11 of them has 12 lines and still passes a
  // limit of 12.
  return length <= limits.max_chars && line_feeds < limits.max_lines;
}

std::string compact_prefix(std::string_view text, std::int64_t budget, const FeedbackLimits& limits) {
  const std::u32string cps = text::to_code_points(text);
  // Two lines are held back for the "..." line and the Details line: a limit of 12 leaves 10 for
  // the prefix.
  const auto max_kept = static_cast<std::size_t>(std::max<std::int64_t>(1, limits.max_lines - 2));
  std::vector<std::u32string> kept;
  std::int64_t used = 0;
  for (auto line : text::splitlines(cps)) {
    std::u32string clean = rstrip(line);
    // Each line after the first also costs the line feed that joins it to the one before.
    const auto add = static_cast<std::int64_t>(clean.size()) + (kept.empty() ? 0 : 1);
    // Stops at the first line that does not fit, even if a later one would, so the prefix has no
    // unmarked gap.
    if (kept.size() >= max_kept || used + add > budget) break;
    kept.push_back(std::move(clean));
    used += add;
  }
  std::string prefix = text::strip(to_utf8(join_lines(kept)));
  // Nothing was kept when the first line alone exceeds the budget, as with one 5000-character
  // line. The text is then cut by characters instead of lines.
  if (prefix.empty()) prefix = to_utf8(rstrip(head(cps, budget)));
  return prefix;
}

std::string enforce_limits(std::string_view text, const FeedbackLimits& limits) {
  std::u32string cps = text::to_code_points(text);
  const auto incoming = text::splitlines(cps);
  if (static_cast<std::int64_t>(incoming.size()) > limits.max_lines) {
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(1, limits.max_lines - 1));
    // Copies the lines, since `incoming` refers to the storage of `cps`, which is assigned anew
    // below. With a limit of 12, 11 leading lines stay and the twelfth place goes to the Details
    // line, unless it is already among them.
    std::vector<std::u32string> kept(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(keep));
    if (auto details = last_details_line(incoming);
        details && std::find(kept.begin(), kept.end(), *details) == kept.end()) {
      kept.push_back(*details);
    }
    cps = join_lines(kept);
  }
  if (static_cast<std::int64_t>(cps.size()) <= limits.max_chars) return to_utf8(cps);
  // The head gives way so that the Details line stays whole; losing its end would leave a path
  // that names no file.
  if (auto details = last_details_line(text::splitlines(cps))) {
    const auto budget = limits.max_chars - static_cast<std::int64_t>(details->size()) - CLAMP_RESERVE;
    return to_utf8(rstrip(head(cps, budget)) + U"\n...\n" + *details);
  }
  return to_utf8(rstrip(head(cps, limits.max_chars)));
}

std::string truncate_text(std::string_view text, std::int64_t limit) {
  const std::u32string cps = text::to_code_points(text);
  const auto length = static_cast<std::int64_t>(cps.size());
  if (length <= limit) return std::string(text);
  const std::int64_t head_count = std::max<std::int64_t>(0, limit - HEAD_RESERVE);
  // A limit of 1800 gives a head of 1640 and a tail of 120, the cap; a limit of 240 gives 80 and
  // 60. The tail is at most a quarter of the limit and the text is longer than the limit here, so
  // the subtraction below cannot wrap.
  const std::int64_t tail_count = std::clamp<std::int64_t>(limit / 4, 0, TAIL_CAP);
  const std::u32string kept_head = rstrip(head(cps, head_count));
  const std::u32string kept_tail =
      tail_count == 0 ? std::u32string() : lstrip(std::u32string_view(cps).substr(cps.size() - tail_count));
  // The marker counts what the reader does not see, trimmed blanks included.
  const auto dropped = length - static_cast<std::int64_t>(kept_head.size() + kept_tail.size());
  return to_utf8(kept_head) + "\n... omitted " + std::to_string(dropped) + " chars ...\n" + to_utf8(kept_tail);
}

Json compact_value(const Json& value, const FeedbackLimits& limits, int depth) {
  // Tested before the type, so at depth 4 even a number becomes a text. This also ends the
  // recursion, whatever the nesting of the payload.
  if (depth >= MAX_DEPTH) return truncate_text(printed_form(value), SUMMARY_CHARS);
  if (value.is_string()) return truncate_text(value.get_ref<const std::string&>(), limits.max_string_chars);
  if (value.is_array()) {
    Json out = Json::array();
    const auto total = static_cast<std::int64_t>(value.size());
    for (std::int64_t i = 0; i < std::min(total, limits.max_list_items); ++i) {
      out.push_back(compact_value(value[static_cast<std::size_t>(i)], limits, depth + 1));
    }
    if (total > limits.max_list_items) {
      // The marker is an extra entry: 25 items with a limit of 10 become 10 items and "... omitted
      // 15 items". A negative limit counts as 0, otherwise the number omitted would exceed the
      // total.
      out.push_back("... omitted " + std::to_string(total - std::max<std::int64_t>(0, limits.max_list_items)) +
                    " items");
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    std::int64_t taken = 0;
    for (const auto& [key, member] : value.items()) {
      if (taken++ >= limits.max_dict_items) break;
      out[key] = compact_value(member, limits, depth + 1);
    }
    const auto total = static_cast<std::int64_t>(value.size());
    if (total > limits.max_dict_items) {
      out["..."] = "omitted " + std::to_string(total - std::max<std::int64_t>(0, limits.max_dict_items)) + " keys";
    }
    return out;
  }
  return value;
}

std::string artifact_markdown(const std::optional<std::string>& kind, const std::string& feedback,
                              const std::optional<Json>& raw, const FeedbackLimits& limits) {
  // Feedback and payload each get half, 12000 of the default 24000 characters, so neither can
  // crowd out the other. Feedback longer than its half is shortened in the file as well.
  const std::int64_t section = limits.max_artifact_chars / 2;
  const std::string title = kind && !kind->empty() ? *kind : FALLBACK_WORD;
  std::string doc = "# " + title + " details\n\n## Feedback\n\n" + truncate_text(feedback, section);
  if (raw) {
    const std::string payload = text::dumps(compact_value(*raw, limits), text::JsonStyle::indented(2));
    doc += "\n\n## Compact raw payload\n\n```json\n" + truncate_text(payload, section) + "\n```";
  }
  // The headings come on top of the two halves, so the whole needs its own cut. That cut keeps the
  // end of the document, and with it the closing code fence.
  return truncate_text(text::strip(doc) + "\n", limits.max_artifact_chars);
}

std::string safe_stem(const std::optional<std::string>& kind) {
  const std::string word = kind && !kind->empty() ? *kind : FALLBACK_WORD;
  std::string stem;
  bool in_run = false;
  for (char32_t c : text::to_code_points(text::lower(text::strip(word)))) {
    if (stem_char(c)) {
      // The cast loses nothing because stem_char admits ASCII only. Path separators fail that test
      // and become "-", which keeps the stem a single name component.
      stem += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      stem += '-';
      in_run = true;
    }
  }
  const auto first = stem.find_first_not_of("-._");
  // Trimming both ends also removes leading dots: "../x" becomes "..-x" and then "x". A word made
  // only of such characters ends up empty and takes the fallback.
  stem = first == std::string::npos ? "" : stem.substr(first, stem.find_last_not_of("-._") - first + 1);
  stem = stem.substr(0, STEM_LENGTH);
  return stem.empty() ? FALLBACK_WORD : stem;
}

fs::path feedback_dir(const FeedbackEnv& env) {
  if (auto dir = env.env("ZURAZA_FEEDBACK_DIR"); dir && !dir->empty()) return fs::absolute(*dir);
  // An empty std::function would throw when called, so a FeedbackEnv without app_dir falls through
  // to the current folder.
  const std::optional<fs::path> app_dir = env.app_dir ? env.app_dir() : std::nullopt;
  return fs::absolute(app_dir.value_or(fs::current_path())) / ".tmp" / "feedback";
}

fs::path write_feedback_artifact(const std::optional<std::string>& kind, const std::string& feedback,
                                 const std::optional<Json>& raw, const FeedbackEnv& env) {
  const fs::path dir = feedback_dir(env);
  text::create_private_directories(dir);
  const std::string stamp = timestamp(env.now());
  const std::string base = safe_stem(kind) + "-" + stamp + "-" + milliseconds(env.now());
  const std::string content = artifact_markdown(kind, feedback, raw, env.limits);
  for (int attempt = 1; attempt <= MAX_NAME_ATTEMPTS; ++attempt) {
    const std::string suffix = attempt == 1 ? "" : "-" + std::to_string(attempt);
    const fs::path path = dir / (base + suffix + ".md");
    // A false result moves on to the next suffix: base.md, then base-2.md, base-3.md. Creating the
    // file is itself the test for a free name, so no other writer can slip in between a check and
    // the write.
    if (text::write_new_file(path, content)) return path;
  }
  // Thrown as a system_error so that compact_feedback treats exhausted names like any other
  // file-system failure.
  throw std::system_error(EEXIST, std::generic_category(), "no free detail file name for " + base);
}

std::optional<std::string> compact_feedback(const std::optional<std::string>& feedback,
                                            const std::optional<std::string>& kind, const std::optional<Json>& raw,
                                            const FeedbackEnv& env) {
  if (!feedback) return std::nullopt;
  const std::string trimmed = text::strip(*feedback);
  if (trimmed.empty()) return std::nullopt;
  if (fits(trimmed, env.limits)) return trimmed;
  std::string details;
  try {
    details = "Details: " + write_feedback_artifact(kind, trimmed, raw, env).string();
  } catch (const std::system_error&) {  // file-system failures only; filesystem_error is one
    details = "Details: artifact unavailable";
  }
  // With the default 1200 characters and a Details line of 70, the prefix gets 1200 - 70 - 8 =
  // 1122.
  const auto budget = std::max<std::int64_t>(
      PREFIX_FLOOR, env.limits.max_chars - static_cast<std::int64_t>(text::code_point_length(details)) - DETAILS_RESERVE);
  const std::string compact = compact_prefix(trimmed, budget, env.limits) + "\n...\n" + details;
  // Needed because PREFIX_FLOOR can overrun a small limit. With max_chars 100 and a Details line
  // of 60, the prefix may take 80 and the total reach 145; the clamp then keeps 34 characters of
  // head, giving at most 99.
  return enforce_limits(compact, env.limits);
}

}  // namespace brevane::records
