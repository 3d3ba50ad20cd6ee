// The promotion tool's own command line (the `brevane promote-runs` command
// calls promote_runs directly):
//
//   promote_runs_to_validation [--runner-log P] [--hosted-log P] [--validation-file P] [--json-out]
//
// Prints "promoted=<n> skipped_existing=<n> runner_passes=<n>", or with
// --json-out the summary as indented JSON. An empty path counts as not
// given. Exit statuses: 0 done, 1 a read or write failure (the reason on
// standard error), 2 usage error (nothing read or written).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace scripts::promote_runs {

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace scripts::promote_runs
