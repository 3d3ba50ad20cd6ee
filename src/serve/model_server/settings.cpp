/*
 * Builds the client's settings from an environment lookup and a root folder, replacing unset
 * values with defaults. The process-wide copy combines the real environment with the executable's
 * folder and is then shared by reference, so later changes to the environment have no effect on
 * it.
 */
#include "serve/model_server/settings.h"

#include "brevane/runtime/portable.h"
#include "brevane/text/ascii.h"
#include "brevane/text/number.h"

#include <stdexcept>

namespace serve::model_server {
namespace {

// A variable set to the empty string counts as unset here.
std::string non_empty_or(const brevane::runtime::EnvLookup& env, const std::string& name, std::string fallback) {
  auto value = env(name);
  return value && !value->empty() ? *value : fallback;
}

std::int64_t embed_batch(const brevane::runtime::EnvLookup& env) {
  auto value = env("ZURAZA_EMBED_BATCH");
  if (!value) return 64;
  auto parsed = brevane::text::parse_int(*value);
  if (!parsed) throw std::invalid_argument("invalid literal for int() with base 10: '" + *value + "'");
  return *parsed;
}

}  // namespace

LlmSettings LlmSettings::from_environment(const brevane::runtime::EnvLookup& env, const fs::path& root) {
  LlmSettings s;
  s.ROOT = root;
  s.LLAMA_DIR = root / "vendor" / "llamacpp";
  // Trailing slashes go so that appended paths such as "/v1" do not produce a double slash.
  s.CHAT_URL = brevane::text::ascii_rstrip(non_empty_or(env, "ZURAZA_LLM_URL", DEFAULT_CHAT_URL), "/");
  s.EMBED_URL = brevane::text::ascii_rstrip(non_empty_or(env, "ZURAZA_EMBED_URL", DEFAULT_EMBED_URL), "/");
  s.CHAT_MODEL = non_empty_or(env, "ZURAZA_LLM_MODEL", "local");
  s.API_KEY = non_empty_or(env, "ZURAZA_LLM_API_KEY", "nokeyset");
  s.EMBED_BATCH = embed_batch(env);
  return s;
}

fs::path code_root() { return brevane::portable::executable_dir(); }

const LlmSettings& llm_settings() {
  // Concurrent first callers wait for one initialisation. If it throws, the static stays
  // uninitialised and the next call tries again.
  static const LlmSettings settings = LlmSettings::from_environment(brevane::runtime::process_env, code_root());
  return settings;
}

}  // namespace serve::model_server
