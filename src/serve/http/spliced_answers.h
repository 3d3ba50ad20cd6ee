// The JSON texts of answers that depend only on an immutable index and a
// lookup key besides their request id, kept split around that id so a
// repeated lookup is answered without building its JSON again.
//
//   if (auto text = answers.find(index, name, rid)) return json_text_response(*text);
//   std::string text = render(SplicedAnswers::PLACEHOLDER);
//   answers.keep(index, name, text);
//   return SplicedAnswers::spliced(text, rid);   // this request's answer, kept or not
//
// A change of index drops what was kept for the one before. Thread-safe.
#pragma once

#include "serve/http/graph_state.h"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace serve::api {

class SplicedAnswers {
 public:
  // The request id an answer is rendered with to be kept.
  static constexpr std::string_view PLACEHOLDER = "req_0spliced0answer0request0id0";

  // True when `request_id` goes into a JSON string as it is (the ids the
  // pipeline gives out always do).
  static bool splices(std::string_view request_id);

  // `text`, rendered with PLACEHOLDER as its request id, with `request_id`
  // in its place; nullopt unless the id splices and the placeholder is there once.
  static std::optional<std::string> spliced(std::string_view text, std::string_view request_id);

  // The answer kept for `key` under `index`, with `request_id` in place.
  std::optional<std::string> find(const IndexPtr& index, std::string_view key, std::string_view request_id) const;

  // Keeps `text`, rendered with PLACEHOLDER as its request id, unless the
  // key is long, the store is full or the placeholder is not there once.
  void keep(const IndexPtr& index, std::string_view key, std::string_view text);

 private:
  struct Split {
    std::string before;  // up to the request id's opening quote, included
    std::string after;   // from its closing quote
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  bool same_index(const IndexPtr& index) const;

  mutable std::shared_mutex mutex_;
  std::weak_ptr<const serve::verify::Index> index_;  // held weakly: its control block stays, so no reuse
  std::unordered_map<std::string, Split, KeyHash, std::equal_to<>> answers_;
};

}  // namespace serve::api
