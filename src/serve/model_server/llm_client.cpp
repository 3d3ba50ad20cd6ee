/*
 * Talks to the model servers over HTTP: embeddings in batches, a health query and chat
 * completions. Answers pass through parsed_answer, which turns error statuses and non-JSON bodies
 * into ModelServerError. embed and health use a client owned by the calling thread, while
 * ChatClient holds its own client behind a mutex so that one instance can be shared.
 */
#include "serve/model_server/llm_client.h"

#include "brevane/net/client/http_client.h"
#include "brevane/text/ascii.h"
#include "brevane/text/number.h"
#include "serve/model_server/settings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace serve::model_server {
namespace {

using brevane::net::Response;

constexpr double CHAT_TIMEOUT_S = 600.0;

// `format` must consume exactly one double. Output beyond 63 characters is cut off, not written
// past the buffer.
std::string fixed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Unset means 32 texts. Text that is not an integer throws and does not fall back to the default.
std::int64_t progress_threshold() {
  const char* value = std::getenv("ZURAZA_EMBED_PROGRESS_MIN");
  if (value == nullptr) return 32;
  auto parsed = brevane::text::parse_int(value);
  if (!parsed) throw std::invalid_argument(std::string("invalid literal for int() with base 10: '") + value + "'");
  return *parsed;
}

// The label when progress is asked for, else nothing.
std::optional<std::string> progress_label(const std::variant<bool, std::string>& progress) {
  if (const bool* on = std::get_if<bool>(&progress)) return *on ? std::optional<std::string>("embed") : std::nullopt;
  const auto& label = std::get<std::string>(progress);
  return label.empty() ? std::nullopt : std::optional<std::string>(label);
}

// The status is checked before the body is parsed, so an error page in HTML is still reported by
// its status code.
ordered_json parsed_answer(const Response& response, const std::string& url) {
  if (response.status >= 400) {
    throw ModelServerError(std::to_string(response.status) + " Error for url: " + url);
  }
  try {
    return response.json();
  } catch (const nlohmann::json::exception&) {
    throw ModelServerError("model server answered with a body that is not JSON: " + url);
  }
}

// Checks one answer and appends its vectors to `out`. It may throw after some vectors were added;
// embed then abandons its whole result as the exception passes through.
void append_batch(const ordered_json& answer, const std::string& url, std::vector<Vector>& out) {
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array()) {
    throw ModelServerError("model server answer has no 'data' list: " + url);
  }
  std::vector<const ordered_json*> items;
  for (const auto& item : answer["data"]) items.push_back(&item);
  auto index_of = [](const ordered_json* item) -> std::int64_t {
    if (!item->is_object()) return 0;
    auto it = item->find("index");
    return it == item->end() || !it->is_number() ? 0 : brevane::text::_safe_int(*it);
  };
  // Callers match vectors to texts by position, so items arriving with indexes 2, 0, 1 are put
  // back as 0, 1, 2. Items without a numeric index count as 0, and the stable sort keeps those in
  // arrival order.
  std::stable_sort(items.begin(), items.end(), [&](auto* a, auto* b) { return index_of(a) < index_of(b); });
  for (const ordered_json* item : items) {
    if (!item->is_object() || !item->contains("embedding") || !(*item)["embedding"].is_array()) {
      throw ModelServerError("model server answer has an item without 'embedding': " + url);
    }
    Vector vector;
    vector.reserve((*item)["embedding"].size());
    for (const auto& number : (*item)["embedding"]) {
      if (!number.is_number()) throw ModelServerError("model server embedding holds a non-number: " + url);
      vector.push_back(number.get<float>());
    }
    out.push_back(std::move(vector));
  }
}

}  // namespace

// With 64 of 256 done after 2 seconds, the rate is 32 texts per second, the remaining 192 give an
// eta of 6 seconds, and the share is 25.0%. Zero elapsed time or a zero total gives 0 and avoids a
// division by zero. The leading "\r" makes each line overwrite the last.
std::string _embed_progress_line(const std::string& label, std::int64_t done, std::int64_t total, double elapsed) {
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
  const double eta = rate > 0 ? static_cast<double>(total - done) / rate : 0.0;
  const double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0;
  return "\r  " + label + ": " + std::to_string(done) + "/" + std::to_string(total) + " (" + fixed("%4.1f", percent) +
         "%)  " + fixed("%6.0f", rate) + " txt/s  eta " + fixed("%5.0f", eta) + "s";
}

// One client per thread, created at that thread's first use, so embed and health need no lock. The
// 120 seconds are the session's default timeout.
brevane::net::HttpClient& _session() {
  thread_local brevane::net::HttpClient session({.timeout_s = 120.0});
  return session;
}

std::vector<Vector> embed(const std::vector<std::string>& texts, const EmbedOptions& options) {
  const LlmSettings& settings = llm_settings();
  const std::string base =
      brevane::text::ascii_rstrip(options.url && !options.url->empty() ? *options.url : settings.EMBED_URL, "/");
  const std::string url = base + "/v1/embeddings";
  // An unset or zero batch size falls back to the settings. A negative one is kept and rejected by
  // the next check, which also guards the loop below: a step of 0 would never advance.
  const std::int64_t batch = options.batch_size && *options.batch_size != 0 ? *options.batch_size : settings.EMBED_BATCH;
  if (batch < 1) throw std::invalid_argument("embedding batch size must be positive, got " + std::to_string(batch));
  const auto total = static_cast<std::int64_t>(texts.size());
  std::optional<std::string> label = progress_label(options.progress);
  // The threshold is read only when progress was asked for, so a malformed variable cannot fail a
  // silent call.
  if (label && total < progress_threshold()) label.reset();

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Vector> result;
  // With 70 texts and a batch of 32 the ranges are 0-32, 32-64 and 64-70; the min keeps the last
  // one inside the list. An empty list sends no request and returns an empty result.
  for (std::int64_t i = 0; i < total; i += batch) {
    const auto end = texts.begin() + std::min(total, i + batch);
    ordered_json body = {{"model", settings.CHAT_MODEL}, {"input", ordered_json(std::vector<std::string>(texts.begin() + i, end))}};
    const Response response = _session().post_json(url, body, {}, options.timeout);
    append_batch(parsed_answer(response, url), url, result);
    if (label) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::fputs(_embed_progress_line(*label, static_cast<std::int64_t>(result.size()), total, elapsed).c_str(), stderr);
      std::fflush(stderr);
    }
  }
  // Ends the line that the "\r" updates kept rewriting, so later output starts on a fresh one.
  if (label) {
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  return result;
}

// An error status throws here as well: llama-server answers 503 while its model is loading, which
// callers see as ModelServerError and not as a returned body.
ordered_json health(const std::optional<std::string>& url, double timeout) {
  const std::string base = brevane::text::ascii_rstrip(url && !url->empty() ? *url : llm_settings().CHAT_URL, "/");
  const std::string target = base + "/health";
  return parsed_answer(_session().get(target, {}, timeout), target);
}

std::string chat_base_url() { return llm_settings().CHAT_URL + "/v1"; }

ChatClient::ChatClient(std::string base_url, std::string api_key)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      http_(std::make_unique<brevane::net::HttpClient>(brevane::net::HttpClientOptions{.timeout_s = CHAT_TIMEOUT_S})) {}

ChatClient::~ChatClient() = default;

// The lock is held for the entire exchange, so calls on one ChatClient run one after another, and
// a slow completion makes the others wait.
ordered_json ChatClient::chat_completions(const ordered_json& request) {
  const std::string url = base_url_ + "/chat/completions";
  std::lock_guard lock(mutex_);
  return parsed_answer(http_->post_json(url, request, {{"Authorization", "Bearer " + api_key_}}), url);
}

// Built on the first call, with thread-safe initialization guaranteed by the language. The URL and
// key are fixed from then on; later changes to the settings do not reach this client.
ChatClient& openai_client() {
  static ChatClient client(chat_base_url(), llm_settings().API_KEY);
  return client;
}

}  // namespace serve::model_server
