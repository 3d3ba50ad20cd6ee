// The coclass-group tool's command line: reads the listed type libraries
// of a ZURAZA Bin folder and writes graph/cast_groups.jsonl (one group per
// line) and graph/tlb_relations_manifest.json (provenance and counts) under
// the knowledge-base folder.
//
//   extract_tlb_relations [--bin BIN] [--kb KB] [--tlbs [TLBS ...]]
//
// Exit statuses: 0 done, 1 failure (a library that cannot be read, none of
// the listed libraries present, an output that cannot be written), 2 usage
// error. Single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace scripts::extract_tlb_relations {

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace scripts::extract_tlb_relations
