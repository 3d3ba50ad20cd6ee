// Test application folders that run this build's real runtime.
//
//   TempDir tmp;
//   link_real_runtime(tmp.path());   // tmp/brevane-runtime -> build's, tmp/data -> sample KB
#pragma once

#include <filesystem>

namespace testing_support {

// Links the build's whole runtime folder (the runtime, its worker children and
// the simulator) and the bundled knowledge base into `folder`, creating it when
// missing. Throws std::filesystem::filesystem_error when either link exists.
void link_real_runtime(const std::filesystem::path& folder);

}  // namespace testing_support
