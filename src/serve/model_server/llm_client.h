// The client of the local OpenAI-compatible model server: batched text
// embeddings, one health probe, and the chat client for callers outside the
// system.
//
//   auto vectors = embed(texts, {.progress = std::string("embed corpus")});
//   ordered_json h = health();                      // GET <CHAT_URL>/health
//   openai_client().chat_completions({{"messages", ...}});
//
// Failures: transport errors (brevane::net::HttpClientError, time-outs
// included), statuses of 400 and above and answers of the wrong shape
// (ModelServerError) propagate; nothing is retried and nothing partial is
// returned. Any thread may call; each thread keeps its own connection.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace brevane::net {
class HttpClient;
}

namespace serve::model_server {

using ordered_json = nlohmann::ordered_json;
using Vector = std::vector<float>;

class ModelServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EmbedOptions {
  std::optional<std::string> url{};       // absent or empty: EMBED_URL
  double timeout = 120.0;                 // seconds per request
  std::optional<std::int64_t> batch_size{};  // absent or 0: EMBED_BATCH
  // false, true ("embed"), or the label; shown from ZURAZA_EMBED_PROGRESS_MIN texts on.
  std::variant<bool, std::string> progress = false;
};

// One vector per item the server answered, ordered by the items' "index".
std::vector<Vector> embed(const std::vector<std::string>& texts, const EmbedOptions& options = {});

// The parsed answer of GET <url or CHAT_URL>/health.
ordered_json health(const std::optional<std::string>& url = std::nullopt, double timeout = 5.0);

// CHAT_URL followed by "/v1".
std::string chat_base_url();

// The progress line written after each batch, from "\r  " to "s".
std::string _embed_progress_line(const std::string& label, std::int64_t done, std::int64_t total, double elapsed);

// An OpenAI-compatible chat client on chat_base_url(), with API_KEY as its
// bearer token, no proxy and a 600 s time-out. Calls are serialised.
class ChatClient {
 public:
  ChatClient(std::string base_url, std::string api_key);
  ~ChatClient();
  const std::string& base_url() const { return base_url_; }
  // POST <base>/chat/completions with `request`; the parsed answer.
  ordered_json chat_completions(const ordered_json& request);

 private:
  std::string base_url_;
  std::string api_key_;
  std::mutex mutex_;
  std::unique_ptr<brevane::net::HttpClient> http_;
};

ChatClient& openai_client();

// This thread's HTTP session towards the model server.
brevane::net::HttpClient& _session();

}  // namespace serve::model_server
