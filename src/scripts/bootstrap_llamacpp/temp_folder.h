// A fresh folder under the system's temporary location, removed with
// everything in it when the object ends (after success or failure).
//
//   TempFolder temp("zuraza-llama-dl-");
//   temp.path()   // /tmp/zuraza-llama-dl-Xa81Qz
#pragma once

#include <filesystem>
#include <string>

namespace scripts::bootstrap_llamacpp {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace scripts::bootstrap_llamacpp
