// The application-constants tool's command line: builds app_constants.jsonl
// from the curated source, or with --check validates an existing file, then
// prints "validated <n> app-constant groups / <m> values: <out>".
//
//   build_app_kb [--source SOURCE] [--out OUT] [--check]
//
// Defaults: <KB_DIR>/app_kb/source/app_constants.json and
// <KB_DIR>/app_kb/app_constants.jsonl. Exit statuses: 0 done, 1 a failed
// check or an unreadable or unwritable file (the message on standard
// error), 2 usage error. Single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace scripts::build_app_kb {

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace scripts::build_app_kb
