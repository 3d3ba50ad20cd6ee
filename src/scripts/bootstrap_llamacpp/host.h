// The installer's names for the host (OS and architecture) and the choice of
// accelerator backend for "auto", probing GPUs with the system's own tools.
//
//   _os()    // "linux" (or ZURAZA_LLAMACPP_FORCE_OS, trimmed and lower-cased)
//   _arch()  // "x64" for x86_64
//   select_backend("linux", "x64", false)  // "vulkan" when lspci shows a GPU, else "cpu"
//
// Nothing here fails: a probe tool that is missing, hangs or fails counts as
// "no GPU". The environment is read at every call.
#pragma once

#include <string>
#include <vector>

namespace scripts::bootstrap_llamacpp {

inline const std::vector<std::string> SUPPORTED_BACKENDS = {"auto",  "cpu",  "cuda", "vulkan",
                                                            "metal", "rocm", "sycl", "openvino"};

std::string _os();
std::string _arch();
// The normalised name of a reported machine name ("AMD64" -> "x64").
std::string _arch_name(std::string machine);

bool _has_nvidia();
bool _has_gpu_windows();
bool _has_gpu_linux();
// Whether one line of the tools' outputs names a usable adapter.
bool _windows_adapter_counts(std::string line);
bool _linux_display_line_counts(std::string line);

std::string select_backend(const std::string& os_, const std::string& arch, bool prefer_cuda = false);

}  // namespace scripts::bootstrap_llamacpp
