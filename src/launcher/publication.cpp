/*
 * Keeps a set of discovery entries in the services file from construction to destruction. The copy
 * that write_many returns is the reference: state() compares the file with it and keep() writes it
 * back from the keeper thread. That copy does not change after construction, so state() reads it
 * without the mutex, which guards stopping_.
 */
#include "launcher/publication.h"

#include "brevane/discovery/discovery.h"

#include <iostream>

namespace launcher::run_server {

namespace {

constexpr const char* PROG = "serve.run_server";

}  // namespace

// app_dir_ is declared before entries_ and so is already set when write_many uses it. The thread
// starts last, once every member it reads is ready.
Publication::Publication(std::filesystem::path app_dir, const nlohmann::ordered_json& entries,
                         std::chrono::milliseconds period)
    : app_dir_(std::move(app_dir)), entries_(brevane::discovery::write_many(app_dir_, entries)), period_(period) {
  for (const auto& [name, entry] : entries_.items()) names_.push_back(name);
  keeper_ = std::thread([this] { keep(); });
}

Publication::~Publication() {
  {
    // Setting the flag under the mutex keeps the keeper from missing the wake-up between its check
    // and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  keeper_.join();
  // An exception leaving a destructor would terminate the process, so a failed withdrawal is only
  // reported.
  try {
    brevane::discovery::remove_own(app_dir_, names_);
  } catch (const std::exception& e) {
    std::cerr << PROG << ": could not withdraw the discovery entries: " << e.what() << std::endl;
  }
}

Publication::State Publication::state() const {
  const nlohmann::ordered_json stored = brevane::discovery::read_services(app_dir_);
  State state = State::intact;
  for (const auto& [name, entry] : entries_.items()) {
    const auto found = stored.find(name);
    if (found == stored.end() || !found->is_object()) {
      // The loop goes on because a takeover outranks a loss: with "combined" missing and "runner"
      // held by another live process, the answer is taken_over and nothing is rewritten.
      state = State::lost;
      continue;
    }
    if (found->value("pid", nlohmann::ordered_json()) != entry["pid"] && !brevane::discovery::stale(*found)) {
      return State::taken_over;
    }
    // Key order is the writer's business; the values must be ours.
    for (const auto& [key, value] : entry.items()) {
      const auto field = found->find(key);
      if (field == found->end() || *field != value) state = State::lost;
    }
  }
  return state;
}

// Reports a failed rewrite once per run of failures, so a folder that stays
// unwritable does not fill the log.
void Publication::keep() {
  bool failing = false;
  std::unique_lock lock(mutex_);
  // A timeout yields false and runs one check; a stop yields true and ends the loop without
  // waiting out the period.
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    try {
      const State now = state();
      if (now == State::taken_over) {
        std::cerr << PROG << ": another service took over the discovery entries; no longer republishing" << std::endl;
        return;
      }
      if (now == State::lost) {
        brevane::discovery::write_many(app_dir_, entries_);
        std::cerr << PROG << ": republished the discovery entries in "
                  << brevane::discovery::services_path(app_dir_).string() << std::endl;
      }
      failing = false;
    } catch (const std::exception& e) {
      if (!failing) std::cerr << PROG << ": could not republish the discovery entries: " << e.what() << std::endl;
      failing = true;
    }
  }
}

}  // namespace launcher::run_server
