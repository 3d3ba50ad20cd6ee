/*
 * Builds the switches in two layers: the environment first, then the JSON file over it, key by
 * key. Each file read takes the environment's value as its fallback, so an absent key changes
 * nothing. A missing file or one without a JSON object returns the first layer as it is. Nothing
 * is cached, so an edited file takes effect at the next call.
 */
#include "runner_service/simulator/faults.h"

#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <charconv>
#include <string>

namespace runner_service::simulator {
namespace {

using Json = nlohmann::ordered_json;

// stod stops at the first character it cannot use, so "5s" reads as 5, while "fast" gives the
// fallback.
double number(const std::optional<std::string>& text, double fallback) {
  if (!text) return fallback;
  try {
    return std::stod(*text);
  } catch (const std::exception&) {
    return fallback;  // an unparsable setting keeps its default
  }
}

bool flag(const std::optional<std::string>& text) { return text && brevane::runtime::switch_on(*text); }

// A refusal switch: off, on for everything, or on for one named document.
void refusal(const std::string& text, bool& on, std::string& only) {
  on = brevane::runtime::switch_on(text);
  std::string word = brevane::text::lower(brevane::text::strip(text));
  // Text that switches on but is none of these four words is kept as a document name, with its
  // case and spacing intact. "Yes" leaves the name empty, which means every document.
  only = (!on || word == "1" || word == "true" || word == "yes" || word == "on") ? "" : text;
}

// contains comes first because indexing a const object by a missing key is undefined. A value of
// another type, such as the string "5", leaves the fallback.
double json_number(const Json& file, const char* key, double fallback) {
  return file.contains(key) && file[key].is_number() ? file[key].get<double>() : fallback;
}

// Unlike json_number, a present key of any type decides, so the file can also turn off a switch
// set by the environment.
bool json_flag(const Json& file, const char* key, bool fallback) {
  if (!file.contains(key)) return fallback;
  return brevane::text::truthy(file[key]);
}

}  // namespace

Faults read_faults(const brevane::runtime::EnvLookup& env, const std::filesystem::path& faults_file) {
  Faults f;
  f.absent = flag(env("ZURAZA_SIM_ABSENT"));
  f.attach_delay_s = number(env("ZURAZA_SIM_ATTACH_DELAY_S"), 0);
  f.hang_s = number(env("ZURAZA_SIM_HANG_S"), 0);
  if (auto text = env("ZURAZA_SIM_REFUSE_CLOSE")) refusal(*text, f.refuse_close, f.refuse_close_only);
  f.fail_add = flag(env("ZURAZA_SIM_FAIL_ADD"));
  f.active_lag = static_cast<int>(number(env("ZURAZA_SIM_ACTIVE_LAG"), 0));
  auto text = brevane::text::read_text_file_if_readable(faults_file);
  if (!text) return f;
  auto file = brevane::text::parse_json_text(*text);
  if (!file || !file->is_object()) return f;
  f.absent = json_flag(*file, "absent", f.absent);
  f.attach_delay_s = json_number(*file, "attach_delay_s", f.attach_delay_s);
  f.hang_s = json_number(*file, "hang_s", f.hang_s);
  if (file->contains("refuse_close") && (*file)["refuse_close"].is_string())
    refusal((*file)["refuse_close"].get<std::string>(), f.refuse_close, f.refuse_close_only);
  else if (file->contains("refuse_close")) {
    f.refuse_close = json_flag(*file, "refuse_close", f.refuse_close);
    // Without this, a document name from the environment would survive and narrow the file's plain
    // true to that one document.
    f.refuse_close_only.clear();
  }
  f.fail_add = json_flag(*file, "fail_add", f.fail_add);
  f.active_lag = static_cast<int>(json_number(*file, "active_lag", f.active_lag));
  return f;
}

}  // namespace runner_service::simulator
