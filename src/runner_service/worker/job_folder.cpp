/*
 * Gives each job a private, uniquely named directory, clears what earlier runs left behind, and
 * measures or polices how much a directory holds. A JobFolder creates its directory on
 * construction and deletes it on destruction, with job.json written in between. FolderWatch runs
 * folder_usage periodically on its own thread and stops after the first excess or when destroyed.
 * Its mutex and condition variable serve that shutdown, while the tripped flag is atomic so other
 * threads can read it without the lock.
 */
#include "runner_service/worker/job_folder.h"

#include "brevane/process/unique_fd.h"
#include "brevane/text/json_text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace runner_service::worker {
namespace {

// Takes the reason from errno, so a cleanup call made before it must save and restore that value.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A folder of mode 0700 whatever the umask, created when missing.
void private_folder(const fs::path& path) {
  std::error_code ignored;
  // An error here can be ignored because chmod then fails on the missing path and reports it.
  fs::create_directories(path, ignored);
  if (::chmod(path.c_str(), 0700) != 0) fail("cannot prepare " + path.string());
}

bool lies_in(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string();
  // The trailing slash keeps siblings out: "/a/jobs/job_1" lies in "/a/jobs", but "/a/jobs2/x"
  // does not.
  const std::string f = folder.string() + "/";
  return p.compare(0, f.size(), f) == 0;
}

}  // namespace

fs::path jobs_dir_of(const fs::path& app_dir) { return app_dir / ".tmp" / "jobs"; }

JobFolder::JobFolder(const fs::path& jobs_dir, std::optional<std::pair<uid_t, gid_t>> owner) {
  if (!fs::exists(jobs_dir.parent_path())) private_folder(jobs_dir.parent_path());
  private_folder(jobs_dir);
  std::string pattern = (jobs_dir / "job_XXXXXX").string();
  // mkdtemp replaces the X characters inside `pattern`, which then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create the job folder");
  path_ = pattern;
  if (owner && ::chown(path_.c_str(), owner->first, owner->second) != 0) {
    const int error = errno;
    std::error_code ignored;
    // A throwing constructor never reaches the destructor, so the new folder is removed here.
    fs::remove(path_, ignored);
    errno = error;
    fail("cannot hand the job folder over");
  }
}

void JobFolder::write_job(const nlohmann::ordered_json& job) const {
  brevane::process_manager::UniqueFd fd(::open(job_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) fail("cannot create the job file");
  const std::string text = brevane::text::dumps(job);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("cannot write the job file");
}

void JobFolder::remove() const {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

JobFolder::~JobFolder() { remove(); }

int remove_stale_jobs(const fs::path& jobs_dir) {
  std::error_code error;
  // The links under /proc give resolved paths, so the folder must be resolved too for the prefix
  // comparison to match.
  const fs::path folder = fs::weakly_canonical(jobs_dir, error);
  if (error || !fs::exists(folder)) return 0;
  int ended = 0;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", unreadable);
    if (unreadable || !lies_in(cwd, folder)) continue;
    if (::kill(static_cast<pid_t>(std::stol(name)), SIGKILL) == 0) ++ended;
  }
  for (const auto& entry : fs::directory_iterator(folder, error)) fs::remove_all(entry.path(), error);
  return ended;
}

FolderUsage folder_usage(const fs::path& folder, std::uintmax_t max_entries) {
  FolderUsage usage;
  std::error_code error;
  fs::recursive_directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
  // With a limit of 16384 the count ends at 16385 at most, enough to show the excess without
  // walking a huge tree.
  for (; !error && entries != fs::recursive_directory_iterator() && usage.entries <= max_entries;
       entries.increment(error)) {
    ++usage.entries;
    struct stat info {};
    // st_blocks counts 512-byte units whatever the file system's block size, so 8 blocks add 4096
    // bytes.
    if (::lstat(entries->path().c_str(), &info) == 0) usage.bytes += static_cast<std::uintmax_t>(info.st_blocks) * 512;
  }
  return usage;
}

FolderWatch::FolderWatch(fs::path folder, FolderUsage limits, std::function<void()> over,
                         std::chrono::milliseconds period)
    : thread_([this, folder = std::move(folder), limits, over = std::move(over), period]() mutable {
        watch(std::move(folder), limits, std::move(over), period);
      }) {}

FolderWatch::~FolderWatch() {
  {
    // Setting the flag under the mutex prevents a lost wake-up between the watcher's check and its
    // sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_wanted_.notify_all();
  // Joining also waits for a running `over`, so that callback must not destroy this watch.
  thread_.join();
}

void FolderWatch::watch(fs::path folder, FolderUsage limits, std::function<void()> over,
                        std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  // wait_for returns false when the period elapses without a stop request, so the first
  // measurement comes one period after the start.
  while (!stop_wanted_.wait_for(lock, period, [&] { return stopping_; })) {
    const FolderUsage usage = folder_usage(folder, limits.entries);
    if (usage.bytes <= limits.bytes && usage.entries <= limits.entries) continue;
    // Set before the callback, so whoever notices the effect of `over` already finds tripped()
    // true.
    tripped_ = true;
    over();
    return;
  }
}

}  // namespace runner_service::worker
