// The service discovery file <app_dir>/.tmp/run/services.json: a JSON object
// from service name to {"transport", "url", "pid", "started_at", extra keys},
// in insertion order, so that clients find services started on port 0.
//
//   write_service(app_dir, "context", "http://127.0.0.1:50123/", {.extra = {{"mode", "split"}}});
//   auto live = clean_stale(app_dir);
//
// Every change is a read-modify-write under an exclusive flock on
// services.json.lock in the run folder, ended by an atomic rename, so
// concurrent writers (threads or processes) lose no entry and readers never
// see a partial file. Every
// change creates the run folder (.tmp and .tmp/run are made 0700); readers
// create nothing. The file is 0600, since entries may carry the runner's
// token ("token") and the admin token ("admin_token"). I/O failures while
// writing throw.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brevane::discovery {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// The parts of one entry that write_service takes besides name and URL.
struct ServiceFields {
  std::string transport = "tcp";
  std::optional<std::int64_t> pid = {};  // absent or 0: this process
  ordered_json extra = ordered_json::object();  // keys after the standard four
};

// The run folder, created when missing.
fs::path run_dir(const fs::path& app_dir);
// The file's path; creates nothing.
fs::path services_path(const fs::path& app_dir);

// The file's object as stored, stale entries included; empty when the file
// is missing, unreadable, not JSON or not an object.
ordered_json read_services(const fs::path& app_dir);

// What reading the file found: its object, or why there is none ("it is
// missing", the system's reason such as "Permission denied", "it is not
// JSON", "it is not a JSON object"; `services` is then empty).
struct ServicesFile {
  ordered_json services = ordered_json::object();
  std::optional<std::string> problem = {};
  bool missing = false;
};
ServicesFile inspect_services(const fs::path& app_dir);

// Adds or replaces one entry and returns it.
ordered_json write_service(const fs::path& app_dir, const std::string& name, const std::string& url,
                           const ServiceFields& fields = {});

// Adds or replaces several entries (an object of name to partial entry) in
// one rewrite, all sharing one started_at unless they carry their own, and
// returns them as written. Throws std::invalid_argument when `entries` or an
// entry is not an object.
ordered_json write_many(const fs::path& app_dir, const ordered_json& entries);

// Removes entries; the file is rewritten only when something was removed.
void remove_service(const fs::path& app_dir, const std::string& name);
void remove_many(const fs::path& app_dir, const std::vector<std::string>& names);

// As remove_many, but removes only the entries whose pid is this process's
// own, so a stopping launcher never drops an entry that a newer launcher
// wrote under the same name.
void remove_own(const fs::path& app_dir, const std::vector<std::string>& names);
// As remove_own for the entries that process `owner_pid` wrote.
void remove_owned_by(const fs::path& app_dir, const std::vector<std::string>& names, std::int64_t owner_pid);

// True unless the entry's pid names a running process. A process that
// exists but may not be signalled counts as running; a zombie does not.
bool stale(const ordered_json& entry);

// Drops non-object and stale entries, rewriting the file only when
// something was dropped, and returns the live entries.
ordered_json clean_stale(const fs::path& app_dir);

// Integers (booleans included) as they are, decimal texts parsed, anything
// else `fallback`.
std::int64_t _int_or_default(const ordered_json& value, std::int64_t fallback);

}  // namespace brevane::discovery
