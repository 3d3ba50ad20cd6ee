/*
 * Checks how the installer names the host and picks a backend for it. The first tests feed names
 * and adapter lines straight to the parsing functions; the ProbeTest cases run the whole choice
 * with small scripts in place of the system's probe tools. All of them work through environment
 * variables or PATH, which EnvGuard holds for the length of a scope.
 */
#include "scripts/bootstrap_llamacpp/host.h"

#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace scripts::bootstrap_llamacpp {
namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;

TEST(HostNames, OverridesAndMachineNames) {
  {
    // Surrounding blanks and upper case are cleaned from an override, as the expected "linux" and
    // "amd64" show.
    const EnvGuard env({{"ZURAZA_LLAMACPP_FORCE_OS", " Linux "}, {"ZURAZA_LLAMACPP_FORCE_ARCH", "AMD64"}});
    EXPECT_EQ(_os(), "linux");
    EXPECT_EQ(_arch(), "amd64");  // an override is not mapped
  }
  {
    const EnvGuard env({{"ZURAZA_LLAMACPP_FORCE_OS", "Darwin"}, {"ZURAZA_LLAMACPP_FORCE_ARCH", "  "}});
    EXPECT_EQ(_os(), "darwin");
    // Works on any test machine: the result is already a mapped name, and mapping it again must
    // not change it.
    EXPECT_EQ(_arch(), _arch_name(_arch()));  // blank counts as unset
  }
  const EnvGuard unset({{"ZURAZA_LLAMACPP_FORCE_OS", std::nullopt}});
  EXPECT_EQ(_os(), "linux");
  // Names without a mapping, such as s390x, pass through unchanged.
  for (auto [machine, name] : std::vector<std::pair<std::string, std::string>>{
           {"AMD64", "x64"}, {"x86_64", "x64"}, {"aarch64", "arm64"}, {"aarch64_be", "arm64"}, {"s390x", "s390x"}, {"i686", "i686"}}) {
    EXPECT_EQ(_arch_name(machine), name);
  }
}

TEST(AdapterLines, ExclusionPhrasesPerSystem) {
  EXPECT_TRUE(_windows_adapter_counts("  NVIDIA GeForce RTX 4070 "));
  // The same vendor counts here but is excluded on Linux below, so the two phrase lists must stay
  // separate.
  EXPECT_TRUE(_windows_adapter_counts("VMware SVGA 3D"));
  EXPECT_FALSE(_windows_adapter_counts("Microsoft Basic Render Driver"));
  EXPECT_FALSE(_windows_adapter_counts("Some RDPDD Chained DD"));
  EXPECT_FALSE(_windows_adapter_counts("   "));
  EXPECT_TRUE(_linux_display_line_counts(R"(01:00.0 "VGA compatible controller" "Advanced Micro Devices" "Navi 31")"));
  EXPECT_TRUE(_linux_display_line_counts(R"(02:00.0 "3D controller" "NVIDIA Corporation" "GA102")"));
  EXPECT_FALSE(_linux_display_line_counts(R"(00:02.0 "VGA compatible controller" "VMware" "SVGA II")"));
  EXPECT_FALSE(_linux_display_line_counts(R"(00:02.0 "Display controller" "Basic Display")"));
  // The device class decides first: a graphics vendor's name on an audio device is not a display
  // adapter.
  EXPECT_FALSE(_linux_display_line_counts(R"(00:1f.3 "Audio device" "NVIDIA Corporation")"));
}

// Probe tools of our own on a PATH that holds nothing else.
class ProbeTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built after dir, whose path it needs. With nothing else on PATH, the scripts can use only what
  // the shell has built in, such as echo and exit; the shell itself is found by its absolute path.
  EnvGuard path{{{"PATH", dir.path().string()}}};
  void tool(const std::string& name, const std::string& script) {
    // Writing the same name again replaces the earlier script, which lets one test change what a
    // tool reports.
    const auto file = dir.write(name, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
};

TEST_F(ProbeTest, NoToolsMeansCpuAndNamedHostsNeedNoProbe) {
  EXPECT_EQ(select_backend("linux", "x64"), "cpu");
  EXPECT_EQ(select_backend("windows", "x64", true), "cpu");
  EXPECT_EQ(select_backend("macos", "arm64"), "metal");
  EXPECT_EQ(select_backend("macos", "x64"), "cpu");
  EXPECT_EQ(select_backend("freebsd", "x64"), "cpu");
  // From here on an NVIDIA tool is present, yet Windows on arm64 and Linux on s390x still get cpu,
  // so the architecture limits the choice before any tool does.
  tool("nvidia-smi", "exit 9");
  EXPECT_EQ(select_backend("windows", "arm64", true), "cpu");
  EXPECT_EQ(select_backend("linux", "s390x"), "cpu");
}

TEST_F(ProbeTest, GpuToolsChooseVulkanOrCuda) {
  tool("lspci", R"(echo '00:02.0 "VGA compatible controller" "VMware" "SVGA II"')");
  EXPECT_EQ(select_backend("linux", "x64"), "cpu");
  // One adapter line that counts is enough; the audio line before it is passed over.
  tool("lspci", R"(echo '00:1f.3 "Audio device" "Intel"'; echo '01:00.0 "VGA compatible controller" "AMD" "Navi"')");
  EXPECT_EQ(select_backend("linux", "arm64"), "vulkan");
  tool("powershell", "echo 'Microsoft Basic Render Driver'");
  EXPECT_EQ(select_backend("windows", "x64"), "cpu");
  tool("powershell", "echo 'Remote Display Adapter'; echo 'Intel(R) Arc(TM) Graphics'");
  EXPECT_EQ(select_backend("windows", "x64"), "vulkan");
  tool("nvidia-smi", "exit 9");  // runs, whatever its status
  EXPECT_EQ(select_backend("windows", "x64", true), "cuda");
  // The third argument has to allow cuda. Without it the same machine falls back to vulkan.
  EXPECT_EQ(select_backend("windows", "x64", false), "vulkan");
  EXPECT_TRUE(_has_gpu_linux());
}

}  // namespace
}  // namespace scripts::bootstrap_llamacpp
