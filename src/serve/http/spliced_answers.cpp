/*
 * Stores rendered answers as two halves and joins them around a new request id. keep finds the
 * quoted placeholder and cuts there; find puts the id between the halves; spliced does both at
 * once without the store. Readers share the lock, while keep takes it alone because it may clear
 * the map.
 */
#include "serve/http/spliced_answers.h"

#include <mutex>

namespace serve::api {

namespace {

// Lookup keys are client text: only short ones are kept, and only so many.
constexpr std::size_t MAX_KEY_BYTES = 256;
constexpr std::size_t MAX_ANSWERS = 4096;

bool json_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

// Where the quoted placeholder stands in `text`, when it stands there once.
std::optional<std::size_t> placeholder_at(std::string_view text, std::string_view quoted) {
  const std::size_t at = text.find(quoted);
  if (at == std::string_view::npos || text.find(quoted, at + 1) != std::string_view::npos) return std::nullopt;
  return at;
}

std::string quoted_placeholder() {
  std::string quoted;
  quoted.append(1, '"').append(SplicedAnswers::PLACEHOLDER).append(1, '"');
  return quoted;
}

}  // namespace

std::optional<std::string> SplicedAnswers::spliced(std::string_view text, std::string_view request_id) {
  if (!splices(request_id)) return std::nullopt;
  const std::string quoted = quoted_placeholder();
  const auto at = placeholder_at(text, quoted);
  if (!at) return std::nullopt;
  std::string answer;
  answer.reserve(text.size() - PLACEHOLDER.size() + request_id.size());
  // The cut leaves both quotes in place: with the opening quote at offset 14, the first part is 15
  // characters long and the rest starts at 46, the closing quote, since the quoted placeholder has
  // 33.
  answer.append(text.substr(0, *at + 1)).append(request_id).append(text.substr(*at + quoted.size() - 1));
  return answer;
}

bool SplicedAnswers::splices(std::string_view request_id) {
  for (char c : request_id) {
    if (!json_plain(c)) return false;
  }
  return true;
}

bool SplicedAnswers::same_index(const IndexPtr& index) const {
  // Compares ownership, not addresses. Two empty pointers would also count as equal, and expired()
  // rules that out while no index has been kept.
  return !index_.owner_before(index) && !index.owner_before(index_) && !index_.expired();
}

std::optional<std::string> SplicedAnswers::find(const IndexPtr& index, std::string_view key,
                                                std::string_view request_id) const {
  if (!splices(request_id)) return std::nullopt;
  std::shared_lock lock(mutex_);
  if (!same_index(index)) return std::nullopt;
  auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  std::string text;
  text.reserve(it->second.before.size() + request_id.size() + it->second.after.size());
  // Copied out under the shared lock, since keep may clear the map as soon as it is released.
  text.append(it->second.before).append(request_id).append(it->second.after);
  return text;
}

void SplicedAnswers::keep(const IndexPtr& index, std::string_view key, std::string_view text) {
  if (key.size() > MAX_KEY_BYTES) return;
  const std::string quoted = quoted_placeholder();
  const auto at = placeholder_at(text, quoted);
  if (!at) return;
  std::unique_lock lock(mutex_);
  if (!same_index(index)) {
    answers_.clear();
    index_ = index;
  }
  // Checked after the change of index, so a full store starts empty for a new index; under the
  // same one nothing is evicted.
  if (answers_.size() >= MAX_ANSWERS) return;
  // A key already there keeps its first text.
  answers_.try_emplace(std::string(key), Split{std::string(text.substr(0, *at + 1)),
                                                std::string(text.substr(*at + quoted.size() - 1))});
}

}  // namespace serve::api
