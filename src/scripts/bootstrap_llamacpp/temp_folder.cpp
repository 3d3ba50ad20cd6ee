/*
 * Creates the folder in the constructor and removes it in the destructor, where a failed removal
 * is ignored rather than thrown.
 */
#include "scripts/bootstrap_llamacpp/temp_folder.h"

#include <stdlib.h>

#include <system_error>

namespace scripts::bootstrap_llamacpp {

TempFolder::TempFolder(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace scripts::bootstrap_llamacpp
