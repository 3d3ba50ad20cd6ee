// The launcher's discovery entries for as long as it serves: written when
// made, then checked every `period` on a thread of its own and written again
// whenever the file lost them or holds them changed (removed, truncated,
// corrupted, overwritten); other services' entries in the file stay. Once a
// live process other than this one holds one of the names, it has taken
// over and the entries are left to it. The entries are withdrawn when the
// object ends, however serving ended.
//
//   Publication published(app_dir, _entries(kind, base_url, token, admin));
//   serve(...);   // clients keep finding the service
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace launcher::run_server {

inline constexpr std::chrono::milliseconds REPUBLISH_PERIOD{2000};

class Publication {
 public:
  // Writes the entries (name -> partial entry, as discovery::write_many
  // takes them); the write's errors pass to the caller before any thread starts.
  Publication(std::filesystem::path app_dir, const nlohmann::ordered_json& entries,
              std::chrono::milliseconds period = REPUBLISH_PERIOD);
  ~Publication();
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  enum class State { intact, lost, taken_over };
  // Whether the file holds every entry as it was published, lost or changed
  // one, or names another live process under one of the names.
  State state() const;

 private:
  void keep();

  std::filesystem::path app_dir_;
  nlohmann::ordered_json entries_;  // as written, started_at included, so a rewrite changes nothing
  std::vector<std::string> names_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread keeper_;
};

}  // namespace launcher::run_server
