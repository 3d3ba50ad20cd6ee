#include "runner_service/worker_child/page_warmup.h"

#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace runner_service::worker_child {
namespace {

// Pages written in one step between two looks at `stop`.
constexpr std::size_t CHUNK_PAGES = 64;
// A larger mapping is a reservation (a sanitizer's shadow, say), not a heap
// a run writes to: it is left as it is.
constexpr std::size_t MAX_MAPPING_PAGES = 65536;

struct Range {
  std::uintptr_t begin, end;
};

// A line of /proc/self/maps ("begin-end perms ..."): its range when it is a
// private writable mapping.
bool private_writable(const std::string& line, Range& range) {
  const char* p = line.data();
  const char* const last = p + line.size();
  auto begin = std::from_chars(p, last, range.begin, 16);
  if (begin.ec != std::errc() || begin.ptr == last || *begin.ptr != '-') return false;
  auto end = std::from_chars(begin.ptr + 1, last, range.end, 16);
  if (end.ec != std::errc() || last - end.ptr < 5) return false;
  const char* perms = end.ptr + 1;
  return perms[0] == 'r' && perms[1] == 'w' && perms[3] == 'p';
}

std::vector<Range> private_writable_mappings() {
  std::vector<Range> ranges;
  std::ifstream maps("/proc/self/maps");
  Range range{};
  for (std::string line; std::getline(maps, line);) {
    if (private_writable(line, range) && range.end > range.begin) ranges.push_back(range);
  }
  return ranges;
}

}  // namespace

std::size_t own_resident_pages(const std::function<bool()>& stop) {
  if (stop()) return 0;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t owned = 0;
  std::vector<unsigned char> resident;
  // Read before any page is written: the reading itself changes no mapping.
  for (const Range& range : private_writable_mappings()) {
    const std::size_t pages = (range.end - range.begin) / page;
    if (pages > MAX_MAPPING_PAGES) continue;
    resident.assign(pages, 0);
    if (::mincore(reinterpret_cast<void*>(range.begin), range.end - range.begin, resident.data()) != 0) continue;
    std::size_t i = 0;
    while (i < pages) {
      if (stop()) return owned;
      // The next run of resident pages, at most one chunk long.
      while (i < pages && !(resident[i] & 1)) ++i;
      std::size_t j = i;
      while (j < pages && j - i < CHUNK_PAGES && (resident[j] & 1)) ++j;
      if (j > i && ::madvise(reinterpret_cast<void*>(range.begin + i * page), (j - i) * page, MADV_POPULATE_WRITE) == 0)
        owned += j - i;
      i = j;
    }
  }
  return owned;
}

}  // namespace runner_service::worker_child
