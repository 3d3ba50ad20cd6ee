/*
 * Keeps a JSON map from service name to entry in one file under the application's run folder.
 * Writers go through modify, which takes the lock, loads the map, applies the change and replaces
 * the file only when the change asks for it. Plain reads take no lock and rely on the final rename
 * to see either the old map or the new one. Removal goes by name alone or also by the entry's pid,
 * and the pid also decides whether an entry is stale.
 */
#include "brevane/discovery/discovery.h"

#include "brevane/process/liveness.h"
#include "brevane/text/ascii.h"
#include "brevane/text/file_write.h"
#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/number.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <limits>
#include <system_error>

namespace brevane::discovery {
namespace {

constexpr const char* SERVICES_FILE = "services.json";
constexpr const char* LOCK_FILE = "services.json.lock";
constexpr const char* STANDARD_KEYS[] = {"transport", "url", "pid", "started_at"};

std::string utc_seconds_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  // strftime returns the length written, which becomes the string's length; a four-digit year
  // gives 20 characters, well within the buffer.
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

std::string url_text(const ordered_json& value) {
  // A null or empty value becomes an empty text; a value that is not a string, such as the number
  // 8080, becomes its JSON text.
  if (!brevane::text::truthy(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  return brevane::text::dumps(value);
}

bool is_standard_key(const std::string& key) {
  return std::find(std::begin(STANDARD_KEYS), std::end(STANDARD_KEYS), key) != std::end(STANDARD_KEYS);
}

ordered_json load_services(const fs::path& path) {
  const auto text = brevane::text::read_text_file_if_readable(path);
  // A missing, unreadable or malformed file reads as an empty map, so the next write starts a new
  // one.
  if (!text) return ordered_json::object();
  auto parsed = brevane::text::parse_json_text(*text);
  return parsed && parsed->is_object() ? *parsed : ordered_json::object();
}

// Writes beside the file under a name of this process's, then renames it
// into place, so readers never see a partial file. Created 0600 (never
// wider, whatever the umask), since entries may carry the runner's token.
void write_services_atomically(const fs::path& path, const ordered_json& services) {
  // In the same folder as the target, so the rename stays within one file system. Process 4242
  // uses "services.json.4242.tmp".
  const fs::path temporary =
      path.parent_path() / (path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  std::error_code ignored;
  // A file left by an earlier process with this pid.
  if (fs::is_regular_file(fs::symlink_status(temporary, ignored))) fs::remove(temporary, ignored);
  const std::string text = brevane::text::dumps(services, brevane::text::JsonStyle::indented(2)) + "\n";
  // Fails when the name is still taken, for example by a symbolic link, which the removal above
  // leaves alone.
  if (!brevane::text::write_new_file(temporary, text, 0600)) {
    throw std::system_error(EEXIST, std::generic_category(), "create " + temporary.string());
  }
  try {
    fs::rename(temporary, path);
  } catch (...) {
    // The error_code overload keeps a failed removal from replacing the exception being rethrown.
    fs::remove(temporary, ignored);
    throw;
  }
}

// Runs one read-modify-write under the run folder's lock; `change` edits the
// loaded map and says whether the file must be rewritten.
void modify(const fs::path& app_dir, const std::function<bool(ordered_json&)>& change) {
  // run_dir creates the folder, without which the lock file could not be opened.
  const fs::path dir = run_dir(app_dir);
  brevane::text::ExclusiveFileLock lock(dir / LOCK_FILE);
  const fs::path path = dir / SERVICES_FILE;
  ordered_json services = load_services(path);
  // If the change throws, nothing is written and the lock is released on the way out.
  if (change(services)) write_services_atomically(path, services);
}

}  // namespace

fs::path run_dir(const fs::path& app_dir) {
  fs::path dir = app_dir / ".tmp" / "run";
  brevane::text::create_private_directories(dir);
  return dir;
}

// Spells the path out instead of calling run_dir, so that reading does not create the folder.
fs::path services_path(const fs::path& app_dir) { return app_dir / ".tmp" / "run" / SERVICES_FILE; }

ordered_json read_services(const fs::path& app_dir) { return load_services(services_path(app_dir)); }

ServicesFile inspect_services(const fs::path& app_dir) {
  std::string text;
  try {
    // Uses the throwing read, because the caller wants the reason that read_services hides behind
    // an empty map.
    text = brevane::text::read_text_file(services_path(app_dir));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return {.problem = "it is missing", .missing = true};
    return {.problem = e.code().message()};
  }
  auto parsed = brevane::text::parse_json_text(text);
  if (!parsed) return {.problem = "it is not JSON"};
  if (!parsed->is_object()) return {.problem = "it is not a JSON object"};
  return {.services = std::move(*parsed)};
}

ordered_json write_service(const fs::path& app_dir, const std::string& name, const std::string& url,
                           const ServiceFields& fields) {
  ordered_json entry = ordered_json::object();
  entry["transport"] = fields.transport;
  entry["url"] = brevane::text::ascii_rstrip(url, "/");
  // An absent pid or 0 stands for the calling process.
  entry["pid"] = fields.pid && *fields.pid != 0 ? *fields.pid : static_cast<std::int64_t>(::getpid());
  entry["started_at"] = utc_seconds_now();
  // Applied last, so an extra field with a standard name, such as "pid", replaces the value set
  // above.
  if (fields.extra.is_object())
    for (const auto& [key, value] : fields.extra.items()) entry[key] = value;
  modify(app_dir, [&](ordered_json& services) {
    services[name] = entry;
    return true;
  });
  return entry;
}

ordered_json write_many(const fs::path& app_dir, const ordered_json& entries) {
  if (!entries.is_object()) throw std::invalid_argument("discovery entries must be an object");
  const std::string now = utc_seconds_now();
  const auto own_pid = static_cast<std::int64_t>(::getpid());
  // The whole batch is checked and built before the lock is taken, so one bad entry throws with
  // the file unchanged.
  ordered_json built = ordered_json::object();
  for (const auto& [name, partial] : entries.items()) {
    if (!partial.is_object()) throw std::invalid_argument("discovery entry '" + name + "' must be an object");
    ordered_json entry = ordered_json::object();
    entry["transport"] = partial.contains("transport") ? partial["transport"] : ordered_json("tcp");
    entry["url"] = brevane::text::ascii_rstrip(url_text(partial.value("url", ordered_json())), "/");
    // Accepts a number or numeric text, so "4242" is stored as 4242; an absent or unusable value
    // becomes this process's pid.
    entry["pid"] = _int_or_default(partial.value("pid", ordered_json()), own_pid);
    const ordered_json started = partial.value("started_at", ordered_json());
    // Entries without a start time share the one timestamp taken before the loop.
    entry["started_at"] = brevane::text::truthy(started) ? started : ordered_json(now);
    // Standard keys were normalised above; copying them again would bring the raw values back.
    for (const auto& [key, value] : partial.items())
      if (!is_standard_key(key)) entry[key] = value;
    built[name] = std::move(entry);
  }
  modify(app_dir, [&](ordered_json& services) {
    // Merges by name: an entry of the same name is replaced as a whole, and other services stay.
    for (const auto& [name, entry] : built.items()) services[name] = entry;
    return true;
  });
  return built;
}

void remove_service(const fs::path& app_dir, const std::string& name) { remove_many(app_dir, {name}); }

void remove_many(const fs::path& app_dir, const std::vector<std::string>& names) {
  modify(app_dir, [&](ordered_json& services) {
    bool removed = false;
    // |= still evaluates the erase once the flag is true, so later names are removed too. Unknown
    // or repeated names erase nothing, and if no name matched the file is not rewritten.
    for (const auto& name : names) removed |= services.erase(name) > 0;
    return removed;
  });
}

void remove_own(const fs::path& app_dir, const std::vector<std::string>& names) {
  remove_owned_by(app_dir, names, static_cast<std::int64_t>(::getpid()));
}

void remove_owned_by(const fs::path& app_dir, const std::vector<std::string>& names, std::int64_t owner_pid) {
  modify(app_dir, [&](ordered_json& services) {
    bool removed = false;
    for (const auto& name : names) {
      auto it = services.find(name);
      if (it == services.end() || !it->is_object()) continue;
      // Compared under the lock, so an entry that another process has since registered under this
      // name survives. An unusable pid reads as -1 and does not match a real owner.
      if (_int_or_default(it->value("pid", ordered_json()), -1) != owner_pid) continue;
      services.erase(it);
      removed = true;
    }
    return removed;
  });
}

bool stale(const ordered_json& entry) {
  const ordered_json pid_value = entry.is_object() ? entry.value("pid", ordered_json()) : ordered_json();
  const std::int64_t pid = _int_or_default(pid_value, -1);
  // Zero and negative numbers name no single process. The upper bound is checked before the cast:
  // with a 32-bit pid_t, 4294967297 would otherwise narrow to 1 and test the wrong process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
  return !brevane::process_manager::process_alive(static_cast<pid_t>(pid));
}

ordered_json clean_stale(const fs::path& app_dir) {
  ordered_json live = ordered_json::object();
  modify(app_dir, [&](ordered_json& services) {
    for (const auto& [name, entry] : services.items())
      if (entry.is_object() && !stale(entry)) live[name] = entry;
    // live is a subset of the map, so equal sizes mean nothing was dropped and the write can be
    // skipped. Three services with one dead give 2 against 3, and the file is rewritten.
    if (live.size() == services.size()) return false;
    services = live;
    return true;
  });
  return live;
}

// Reads an integer leniently: true counts as 1, and numeric text is parsed. Null, floating-point
// numbers, arrays and objects give the fallback, so 12.0 is not read as 12.
std::int64_t _int_or_default(const ordered_json& value, std::int64_t fallback) {
  switch (value.type()) {
    case ordered_json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case ordered_json::value_t::number_integer: return value.get<std::int64_t>();
    case ordered_json::value_t::number_unsigned: {
      // The parser stores non-negative integers as unsigned, so an ordinary pid read from the file
      // arrives here. A number above the signed maximum gives the fallback instead of wrapping to
      // a negative one.
      const auto number = value.get<std::uint64_t>();
      return number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? static_cast<std::int64_t>(number)
                 : fallback;
    }
    case ordered_json::value_t::string:
      return brevane::text::parse_int(value.get_ref<const std::string&>()).value_or(fallback);
    default: return fallback;
  }
}

}  // namespace brevane::discovery
