// Copy-on-write faults paid ahead: a process forked off a larger one shares
// its parent's pages until it writes them, and every first write is a fault
// and a page copy. A forked child that waits for its work can take its own
// copies of the pages it holds now while it waits, so that the work writes
// to pages of its own.
//
//   own_resident_pages([&] { return job_waiting(); });
//
// Only pages resident now, of private writable mappings up to 256 MiB, are
// copied (never memory not yet touched, nor a larger reservation), through
// the kernel's write population (MADV_POPULATE_WRITE), so no byte is read or
// written by this process.
// Stops between chunks once `stop()` is true: a page still shared is only
// slower to write, never wrong.
#pragma once

#include <cstddef>
#include <functional>

namespace runner_service::worker_child {

// The number of pages made this process's own.
std::size_t own_resident_pages(const std::function<bool()>& stop);

}  // namespace runner_service::worker_child
