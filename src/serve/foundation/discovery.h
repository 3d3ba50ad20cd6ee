// The service discovery file <app_dir>/.tmp/run/services.json: a JSON object
// from service name to {"transport", "url", "pid", "started_at", extra keys},
// in insertion order, so that clients find services started on port 0.
//
//   write_service("context", "http://127.0.0.1:50123/", {.extra = {{"mode", "split"}}});
//   auto live = clean_stale();
//
// Every change is a read-modify-write under an exclusive flock on
// services.json.lock in the run folder, ended by an atomic rename, so
// concurrent writers (threads or processes) lose no entry and readers never
// see a partial file. An absent app_dir means the settings' ROOT. Every
// operation creates the run folder; I/O failures while writing throw.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace serve::discovery {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using AppDir = std::optional<fs::path>;

// The parts of one entry that write_service takes besides name and URL.
struct ServiceFields {
  std::string transport = "tcp";
  std::optional<std::int64_t> pid = {};  // absent or 0: this process
  ordered_json extra = ordered_json::object();  // keys after the standard four
};

fs::path run_dir(const AppDir& app_dir = std::nullopt);
fs::path services_path(const AppDir& app_dir = std::nullopt);

// The file's object as stored, stale entries included; empty when the file
// is missing, unreadable, not JSON or not an object.
ordered_json read_services(const AppDir& app_dir = std::nullopt);

// Adds or replaces one entry and returns it.
ordered_json write_service(const std::string& name, const std::string& url, const ServiceFields& fields = {},
                           const AppDir& app_dir = std::nullopt);

// Adds or replaces several entries (an object of name to partial entry) in
// one rewrite, all sharing one started_at unless they carry their own.
// Throws std::invalid_argument when `entries` or an entry is not an object.
void write_many(const ordered_json& entries, const AppDir& app_dir = std::nullopt);

// Removes entries; the file is rewritten only when something was removed.
void remove_service(const std::string& name, const AppDir& app_dir = std::nullopt);
void remove_many(const std::vector<std::string>& names, const AppDir& app_dir = std::nullopt);

// As remove_many, but removes only the entries whose pid is this process's
// own, so a stopping launcher never drops an entry that a newer launcher
// wrote under the same name.
void remove_own(const std::vector<std::string>& names, const AppDir& app_dir = std::nullopt);

// True unless the entry's pid names a running process. A process that
// exists but may not be signalled counts as running; a zombie does not.
bool stale(const ordered_json& entry);

// Drops non-object and stale entries, rewriting the file only when
// something was dropped, and returns the live entries.
ordered_json clean_stale(const AppDir& app_dir = std::nullopt);

// Integers (booleans included) as they are, decimal texts parsed, anything
// else `fallback`.
std::int64_t _int_or_default(const ordered_json& value, std::int64_t fallback);

}  // namespace serve::discovery
