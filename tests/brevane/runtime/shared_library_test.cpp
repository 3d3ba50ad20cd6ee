// Loading a library at run time: the errors a missing library or function
// gives (what the tray and the status window report), and a call through it.
#include "brevane/runtime/shared_library.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brevane::runtime {
namespace {

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const LibraryError& e) {
    return e.what();
  }
  return "";
}

TEST(SharedLibrary, NamesWhatIsMissing) {
  const std::string missing_library = error_of([] { SharedLibrary("libbrevane-no-such-library.so.0"); });
  EXPECT_EQ(missing_library.rfind("cannot load libbrevane-no-such-library.so.0: ", 0), 0u) << missing_library;
  EXPECT_NE(missing_library.find("No such file"), std::string::npos) << missing_library;

  const SharedLibrary glib("libglib-2.0.so.0");
  EXPECT_EQ(error_of([&] { glib.address("brevane_no_such_function"); }),
            "libglib-2.0.so.0 has no function brevane_no_such_function");
}

TEST(SharedLibrary, CallsAFunctionItFound) {
  const SharedLibrary glib("libglib-2.0.so.0");
  auto* compare = glib.function<int(const char*, const char*)>("g_strcmp0");
  EXPECT_EQ(compare("tray", "tray"), 0);
  EXPECT_LT(compare(nullptr, "tray"), 0);
}

}  // namespace
}  // namespace brevane::runtime
