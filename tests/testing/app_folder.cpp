/*
 * Fills a folder with symlinks to the built runtime's directory and the source tree's data, so
 * neither is copied.
 */
#include "testing/app_folder.h"

namespace testing_support {

void link_real_runtime(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  fs::create_directory_symlink(fs::path(BREVANE_RUNTIME_EXE).parent_path(), folder / "brevane-runtime");
  fs::create_directory_symlink(fs::path(BREVANE_SOURCE_DIR) / "data", folder / "data");
}

}  // namespace testing_support
