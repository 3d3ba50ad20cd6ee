// The model server launcher (component serve.llama_server): the llama-server
// command line of a role, and running it in the foreground.
//
//   build_cmd("embed")
//     -> {<program>, "-hf", <ref>, "--embeddings", "--host", "127.0.0.1",
//         "--port", "8081", "-c", "512", "-ngl", "0", "-b", "8192",
//         "-ub", "8192", "--pooling", "mean", "-lv", "1"}
//   brevane-runtime serve.llama_server embed --print   # prints it, starts nothing
//
// build_cmd reads the server program, the environment and the user
// configuration file afresh at each call; it throws runtime::ExitRequest(1)
// with the not-found text when no program exists and for an unknown role,
// and std::invalid_argument for a role URL with a bad port. Safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serve::model_server {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_CHAT_HF = "Qwen/Qwen2.5-Coder-7B-Instruct-GGUF:Q4_K_M";
inline constexpr const char* DEFAULT_EMBED_HF = "second-state/All-MiniLM-L6-v2-Embedding-GGUF:Q5_K_M";

// <application-data folder>/BREVANE/config.json; the application-data folder
// is $XDG_CONFIG_HOME when set and not empty, else ~/.config.
fs::path DEFAULT_CONFIG();

// The key's text value in DEFAULT_CONFIG, trimmed; nothing for a file that
// cannot be read or parsed, a non-object, or a value that is not a non-blank text.
std::optional<std::string> _config_value(const std::string& key);

// (host, port) of a role URL. No port: the port a client of that URL
// connects to (80 for http, 443 for https, else `default_port`); port 0:
// `default_port`. Throws std::invalid_argument for a port that is not a
// number in 0..65535.
std::pair<std::string, std::string> _host_port(std::string_view url, int default_port = 8080);

std::vector<std::string> build_cmd(const std::string& role);

// The component: parses the process argument vector, prints the command,
// and unless --print runs the server and returns its exit status.
int main();

}  // namespace serve::model_server
