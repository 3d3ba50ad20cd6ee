// The `brevane` command line: parses the arguments, runs the handler of the
// chosen sub-command and turns the outcome into the exit status.
//
//   brevane-runtime brevane.__main__ sdk --section cli
//   brevane::cli::main({"analytics", "--json-out"}, std::cout, std::cerr)  // 0
//
// Exit statuses: 0 when the command's success test holds; 2 for usage errors;
// 1 for a handler's own usage errors and any other failure (one line on
// standard error).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace brevane::cli {

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace brevane::cli
