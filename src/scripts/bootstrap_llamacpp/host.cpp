/*
 * Names the operating system and architecture in the terms used by release asset names, and picks
 * a backend for them. select_backend decides first by platform and starts GPU probes only where
 * the answer depends on them. The probes run external tools through run_probe under a time limit
 * and pass their output line by line to a filter that drops virtual and basic adapters. No state
 * is kept between calls, so each call probes afresh.
 */
#include "scripts/bootstrap_llamacpp/host.h"

#include "brevane/process/child.h"
#include "brevane/text/ascii.h"
#include "brevane/text/unicode.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

namespace scripts::bootstrap_llamacpp {
namespace {

namespace fs = std::filesystem;
namespace pm = brevane::process_manager;

constexpr auto NVIDIA_TIMEOUT = std::chrono::seconds(8);
constexpr auto ADAPTER_QUERY_TIMEOUT = std::chrono::seconds(10);

std::string forced(const char* variable) {
  const char* value = std::getenv(variable);
  // Unset and blank variables both come out as an empty string, which callers take as "not
  // forced".
  return brevane::text::ascii_lower(brevane::text::strip(value != nullptr ? value : ""));
}

bool contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

std::optional<fs::path> which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH entry means the current folder, so "/bin::/usr/bin" also searches ".". An
    // unset PATH gives no entries and finds nothing.
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
    std::error_code ec;
    // Folders usually carry the execute bit too, hence the regular-file test beside access(). The
    // error code keeps unreadable entries from throwing.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The program's standard output when it ran to its end in time, else nothing.
std::optional<std::string> run_probe(const std::vector<std::string>& cmd, std::chrono::milliseconds timeout) {
  try {
    pm::StartOptions options;
    // With no input to read, a tool cannot sit waiting on the user's terminal.
    options.stdin_stream = pm::Stream::null();
    options.stdout_stream = pm::Stream::pipe();
    options.stderr_stream = pm::Stream::pipe();
    pm::Child child = pm::Child::spawn(cmd, options, true);
    auto done = child.communicate({}, timeout);
    if (done.timed_out) {
      // The whole group is killed, so helpers started by the tool do not outlive the time limit.
      child.kill_group();
      return std::nullopt;
    }
    return done.stdout_text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <typename Rule>
bool any_line(const std::string& text, Rule rule) {
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (rule(line)) return true;
  }
  return false;
}

}  // namespace

std::string _os() {
  // A forced value is returned without translation, so it must already be an installer name:
  // "macos" works, "darwin" would match no branch of select_backend.
  if (std::string value = forced("ZURAZA_LLAMACPP_FORCE_OS"); !value.empty()) return value;
  utsname names{};
  const std::string system = ::uname(&names) == 0 ? brevane::text::ascii_lower(names.sysname) : "linux";
  if (system.rfind("win", 0) == 0) return "windows";
  if (system == "darwin") return "macos";
  // Other systems keep their own lower-case name, such as "freebsd", and select_backend gives them
  // "cpu".
  return system;
}

std::string _arch_name(std::string machine) {
  machine = brevane::text::ascii_lower(machine);
  if (machine == "amd64" || machine == "x86_64" || machine == "x64") return "x64";
  if (machine == "arm64" || machine == "aarch64" || machine == "aarch64_be") return "arm64";
  return machine;
}

std::string _arch() {
  // Forced values skip _arch_name: "amd64" stays "amd64" and does not become "x64".
  if (std::string value = forced("ZURAZA_LLAMACPP_FORCE_ARCH"); !value.empty()) return value;
  utsname names{};
  return _arch_name(::uname(&names) == 0 ? names.machine : "");
}

bool _has_nvidia() {
  auto tool = which("nvidia-smi");
  return tool && run_probe({tool->string()}, NVIDIA_TIMEOUT).has_value();
}

bool _windows_adapter_counts(std::string line) {
  line = brevane::text::ascii_lower(brevane::text::strip(line));
  if (line.empty()) return false;
  // Phrases are matched anywhere in the lower-cased name, so "Microsoft Basic Render Driver" is
  // rejected.
  for (const char* phrase :
       {"microsoft basic render", "microsoft display adapter", "remote display", "rdp", "teamviewer", "blank"}) {
    if (contains(line, phrase)) return false;
  }
  return true;
}

bool _linux_display_line_counts(std::string line) {
  line = brevane::text::ascii_lower(line);
  // The device class is tested first: an audio device never counts, and a VGA controller counts
  // unless a word below marks it as emulated or basic.
  if (!contains(line, "vga compatible controller") && !contains(line, "3d controller") &&
      !contains(line, "display controller")) {
    return false;
  }
  for (const char* word : {"vesa", "bochs", "cirrus", "qxl", "vmware", "virtualbox", "basic"}) {
    if (contains(line, word)) return false;
  }
  return true;
}

bool _has_gpu_windows() {
  if (_has_nvidia()) return true;
  auto out = run_probe({"powershell", "-NoProfile", "-Command",
                        "Get-CimInstance Win32_VideoController | Select-Object -ExpandProperty Name"},
                       ADAPTER_QUERY_TIMEOUT);
  return out && any_line(*out, _windows_adapter_counts);
}

bool _has_gpu_linux() {
  // A working nvidia-smi settles the question without needing lspci.
  if (_has_nvidia()) return true;
  auto tool = which("lspci");
  if (!tool) return false;
  auto out = run_probe({tool->string(), "-mm"}, ADAPTER_QUERY_TIMEOUT);
  return out && any_line(*out, _linux_display_line_counts);
}

std::string select_backend(const std::string& os_, const std::string& arch, bool prefer_cuda) {
  if (os_ == "macos") return arch == "arm64" ? "metal" : "cpu";
  if (os_ == "windows") {
    if (arch == "arm64") return "cpu";
    // If this probe fails, another adapter can still lead to "vulkan". CUDA is considered on
    // Windows alone, as select_assets has no CUDA build for other systems.
    if (prefer_cuda && _has_nvidia()) return "cuda";
    return _has_gpu_windows() ? "vulkan" : "cpu";
  }
  if (os_ == "linux") {
    // Decided before any probe: a GPU would not change the answer here.
    if (arch == "s390x") return "cpu";
    return _has_gpu_linux() ? "vulkan" : "cpu";
  }
  return "cpu";
}

}  // namespace scripts::bootstrap_llamacpp
