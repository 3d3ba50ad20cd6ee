#include "serve/context/semantic_hints.h"

#include "serve/foundation/config.h"
#include "serve/retrieval/hybrid.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>

namespace serve::graph_search {
namespace {

namespace ss = serve::semantic_search;
namespace fs = std::filesystem;

// What identifies the edge file's content well enough: its size and
// modification time, or nothing when it cannot be read.
struct FileStamp {
  std::optional<std::uintmax_t> size;
  std::optional<fs::file_time_type> modified;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& path) {
  FileStamp stamp;
  std::error_code error;
  if (const auto size = fs::file_size(path, error); !error) stamp.size = size;
  if (const auto time = fs::last_write_time(path, error); !error) stamp.modified = time;
  return stamp;
}

struct Entry {
  std::weak_ptr<const std::vector<ss::Doc>> docs;
  const std::vector<ss::Doc>* address = nullptr;
  fs::path edges;
  FileStamp stamp;
  std::shared_ptr<const ss::GraphHints> hints;

  bool matches(const ss::DocList& wanted, const fs::path& path, const FileStamp& wanted_stamp) const {
    // Same object: the address and the owner (an expired weak pointer no
    // longer names a live corpus, even at a reused address).
    const auto live = docs.lock();
    return live && address == wanted.get() && !live.owner_before(wanted) && !wanted.owner_before(live) &&
           edges == path && stamp == wanted_stamp;
  }
};

struct HintsCache {
  std::mutex mutex;
  std::list<Entry> entries;  // most recently used first
};

HintsCache& cache() {
  static HintsCache instance;
  return instance;
}

}  // namespace

std::shared_ptr<const ss::GraphHints> semantic_graph_hints(const ss::DocList& docs, const fs::path& edges_path) {
  const fs::path path = edges_path.empty() ? serve::config::settings().GRAPH_EDGES : edges_path;
  const FileStamp stamp = stamp_of(path);
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (!it->matches(docs, path, stamp)) continue;
      c.entries.splice(c.entries.begin(), c.entries, it);
      return c.entries.front().hints;
    }
  }
  // The hybrid backends' lexical index has them when it is built over this corpus.
  std::shared_ptr<const ss::GraphHints> hints = ss::live_graph_hints(docs, path);
  if (!hints) hints = std::make_shared<const ss::GraphHints>(ss::graph_hints_for(docs, path));
  std::lock_guard lock(c.mutex);
  c.entries.remove_if([](const Entry& entry) { return entry.docs.expired(); });
  c.entries.push_front({docs, docs.get(), path, stamp, hints});
  if (c.entries.size() > SEMANTIC_HINTS_ENTRIES) c.entries.pop_back();
  return hints;
}

}  // namespace serve::graph_search
