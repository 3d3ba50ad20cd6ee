// The installed-build surface tool's command line: reads the listed type
// libraries of a ZURAZA Bin folder and writes graph/build_surface.jsonl
// (one key per type, member and enumeration value, first occurrence wins)
// and graph/build_manifest.json (time, Bin folder, counts, digests).
//
//   extract_build_surface [--bin BIN] [--kb KB] [--tlbs [TLBS ...]]
//
// Exit statuses: 0 done, 1 failure (a library that cannot be read, none of
// the listed libraries present, an output that cannot be written), 2 usage
// error. Single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace scripts::extract_build_surface {

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace scripts::extract_build_surface
