// The model server client's settings: both roles' URLs, the model label, the
// chat key, the embedding batch and the folder the server program lives in.
//
//   const LlmSettings& s = llm_settings();     // read once per process
//   s.EMBED_URL   // "http://127.0.0.1:8081" unless ZURAZA_EMBED_URL says otherwise
//   s.LLAMA_DIR   // <code root>/vendor/llamacpp
//
// An EMBED_BATCH that is not an integer makes loading fail with
// std::invalid_argument, every time it is asked for. Read-only after load.
#pragma once

#include "brevane/runtime/environment.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace serve::model_server {

namespace fs = std::filesystem;

// The server program's file name on this platform.
inline constexpr const char* SERVER_PROGRAM = "llama-server";

inline constexpr const char* DEFAULT_CHAT_URL = "http://127.0.0.1:8080";
inline constexpr const char* DEFAULT_EMBED_URL = "http://127.0.0.1:8081";

struct LlmSettings {
  fs::path ROOT;
  fs::path LLAMA_DIR;
  std::string CHAT_URL;
  std::string EMBED_URL;
  std::string CHAT_MODEL;
  std::string API_KEY;
  std::int64_t EMBED_BATCH = 64;

  static LlmSettings from_environment(const brevane::runtime::EnvLookup& env, const fs::path& root);
};

// The folder of the running executable, absolute with links resolved.
fs::path code_root();

// The process's settings, loaded on first use.
const LlmSettings& llm_settings();

}  // namespace serve::model_server
