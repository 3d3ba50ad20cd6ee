// Whether a program a test needs is installed, so the test can skip without it.
//
//   if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
#pragma once

#include <string>

namespace testing_support {

// An executable file named `program` in one of the folders of PATH.
bool on_path(const std::string& program);

}  // namespace testing_support
