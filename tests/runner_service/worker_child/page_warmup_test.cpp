// Pages shared with a parent after fork, made the child's own ahead of its
// work: its later writes fault no more, nothing it holds changes, and memory
// it never touched stays untouched.
#include "runner_service/worker_child/page_warmup.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace runner_service::worker_child {
namespace {

constexpr std::size_t PAGES = 512;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Runs `check` in a forked child; its exit status (0 when it held).
int in_child(const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(check());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Anonymous memory of PAGES pages, each page filled with its own number.
struct FilledPages {
  unsigned char* bytes;
  FilledPages() {
    bytes = static_cast<unsigned char*>(
        ::mmap(nullptr, PAGES * page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Small pages: one fault per page written, however the kernel sizes its folios.
    ::madvise(bytes, PAGES * page_size(), MADV_NOHUGEPAGE);
    for (std::size_t i = 0; i < PAGES; ++i) std::memset(bytes + i * page_size(), static_cast<int>(i & 0xff), page_size());
  }
  ~FilledPages() { ::munmap(bytes, PAGES * page_size()); }
  bool intact() const {
    for (std::size_t i = 0; i < PAGES * page_size(); ++i) {
      if (bytes[i] != static_cast<unsigned char>((i / page_size()) & 0xff)) return false;
    }
    return true;
  }
  // Minor faults taken writing one byte of every page.
  long faults_writing() {
    const long before = minor_faults();
    for (std::size_t i = 0; i < PAGES; ++i) {
      volatile unsigned char* byte = bytes + i * page_size();
      *byte = *byte;
    }
    return minor_faults() - before;
  }
};

TEST(PageWarmup, ChildWritesNoLongerFaultOnPagesMadeItsOwn) {
  FilledPages shared;
  struct Case {
    bool warm_up;
    bool expect_few_faults;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    const int status = in_child([&] {
      if (c.warm_up && own_resident_pages([] { return false; }) < PAGES) return 1;
      if (!shared.intact()) return 2;
      const long faults = shared.faults_writing();
      const bool few = faults < static_cast<long>(PAGES / 8);
      if (few != c.expect_few_faults) return 3;
      return shared.intact() ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << "warm up: " << c.warm_up;
  }
}

TEST(PageWarmup, MemoryNeverTouchedStaysAbsent) {
  const std::size_t bytes = PAGES * page_size();
  void* untouched = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(untouched, MAP_FAILED);
  const int status = in_child([&] {
    own_resident_pages([] { return false; });
    unsigned char resident[PAGES];
    if (::mincore(untouched, bytes, resident) != 0) return 1;
    for (unsigned char r : resident) {
      if (r & 1) return 2;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  ::munmap(untouched, bytes);
}

TEST(PageWarmup, AReservationBeyondTheCapIsLeftAsItIs) {
  const std::size_t bytes = std::size_t{512} << 20;
  auto* reserved = static_cast<unsigned char*>(
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(reserved, MAP_FAILED);
  ::madvise(reserved, bytes, MADV_NOHUGEPAGE);
  reserved[0] = 1;
  const int status = in_child([&] {
    own_resident_pages([] { return false; });
    const long before = minor_faults();
    volatile unsigned char* byte = reserved;
    *byte = *byte;
    return minor_faults() > before ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  ::munmap(reserved, bytes);
}

TEST(PageWarmup, StopsAsSoonAsWorkWaits) {
  FilledPages shared;
  int looks = 0;
  const int status = in_child([&] {
    const std::size_t owned = own_resident_pages([&] { return ++looks > 1; });
    // One chunk at most, and the rest still shared: writing it faults.
    return owned <= 64 && shared.faults_writing() >= static_cast<long>(PAGES - 64) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace runner_service::worker_child
