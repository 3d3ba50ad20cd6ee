/*
 * Command line for installing a llama.cpp release: options and environment become a Plan, which is
 * printed and then carried out unless a dry run or a matching install ends the run. plan()
 * resolves host, backend, release and assets without touching the target. install() downloads and
 * merges the assets, records their provenance and, unless told not to, tries the program. main
 * turns the results and errors into exit codes.
 */
#include "scripts/bootstrap_llamacpp/bootstrap.h"

#include "brevane/runtime/arg_parser.h"
#include "brevane/text/ascii.h"
#include "scripts/bootstrap_llamacpp/archive.h"
#include "scripts/bootstrap_llamacpp/download.h"
#include "scripts/bootstrap_llamacpp/host.h"
#include "scripts/bootstrap_llamacpp/interrupt.h"
#include "scripts/bootstrap_llamacpp/temp_folder.h"
#include "serve/model_server/settings.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace scripts::bootstrap_llamacpp {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

bool switch_on(const char* name) {
  // Letter case is ignored, so "YES" is on; an unset variable and other words such as "on" are
  // off.
  const std::string value = brevane::text::ascii_lower(env_value(name).value_or(""));
  return value == "1" || value == "true" || value == "yes";
}

std::string megabytes(std::int64_t bytes) {
  char buffer[64];
  // Decimal megabytes, padded to six characters so that the sizes line up: 12345678 bytes give "
  // 12.3".
  std::snprintf(buffer, sizeof buffer, "%6.1f", static_cast<double>(bytes) / 1000000.0);
  return buffer;
}

// Flushed line by line so that progress shows before a long download starts.
void out(const std::string& line) { std::cout << line << "\n" << std::flush; }
void err(const std::string& line) { std::cerr << line << "\n" << std::flush; }

// Environment values serve as the defaults, so an option given on the command line wins over its
// variable, and the variable wins over the built-in value.
brevane::runtime::ArgParser make_parser() {
  brevane::runtime::ArgParser parser("scripts.bootstrap_llamacpp");
  parser.add_option("--backend", env_value("ZURAZA_LLAMACPP_BACKEND").value_or("auto"), SUPPORTED_BACKENDS);
  parser.add_option("--tag", env_value("ZURAZA_LLAMACPP_TAG").value_or("latest"), {},
                    "llama.cpp release tag (default: latest)");
  parser.add_option("--cuda", env_value("ZURAZA_LLAMACPP_CUDA").value_or("12.4"), {"12.4", "13.3"},
                    "Windows CUDA version");
  parser.add_option("--target", env_value("ZURAZA_LLAMACPP_DIR").value_or(DEFAULT_TARGET().string()), {},
                    "install dir (default <repo>/vendor/llamacpp)");
  parser.add_flag("--force", "re-download even if provenance matches");
  parser.add_option("--os", std::nullopt, {"windows", "linux", "macos"},
                    "override host OS (dry-run / smoke-CI; sets ZURAZA_LLAMACPP_FORCE_OS)");
  parser.add_option("--arch", std::nullopt, {"x64", "arm64", "s390x"},
                    "override host arch (dry-run / smoke-CI; sets ZURAZA_LLAMACPP_FORCE_ARCH)");
  parser.add_flag("--dry-run", "resolve and print the plan, download nothing");
  parser.add_flag("--print-path", "print the resolved llama-server path and exit");
  parser.add_flag("--no-smoke", "skip the post-install --version smoke test");
  return parser;
}

// Downloads every asset, checking size and digest against the listing, then
// unpacks and merges each into the target. The digests in download order.
std::vector<std::string> download_and_merge(const Plan& plan, const fs::path& target) {
  TempFolder temp("zuraza-llama-dl-");
  std::vector<fs::path> archives;
  std::vector<std::string> digests;
  // All downloads are checked before the first merge, so a failed or damaged one leaves the target
  // as it was.
  for (std::size_t i = 0; i < plan.assets.size(); ++i) {
    const AssetRecord& asset = plan.assets[i];
    archives.push_back(temp.path() / _asset_file_name(i, asset.name));
    digests.push_back(_download(asset.url, archives.back()));
    const auto received = static_cast<std::int64_t>(fs::file_size(archives.back()));
    // A listed size of 0 or less is taken as unknown and skips this check; an absent digest
    // likewise skips the next one.
    if (asset.size > 0 && received != asset.size) {
      throw FatalExit("download of " + asset.name + " is incomplete: " + std::to_string(received) + " of " +
                      std::to_string(asset.size) + " bytes");
    }
    if (asset.sha256 && *asset.sha256 != digests.back()) {
      throw FatalExit("download of " + asset.name + " does not match its listed sha256 digest");
    }
  }
  fs::create_directories(target);
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const fs::path staging = temp.path() / ("extract" + std::to_string(i));
    _extract(archives[i], staging);
    // Merged in plan order, so where two assets hold the same file the later one stays.
    _copytree_merge(_payload_root(staging), target);
  }
  return digests;
}

// Returns 0 when installed, 3 when no server program turns up in the target and 4 when the smoke
// test fails.
int install(const Plan& plan, const fs::path& target, bool smoke) {
  out("downloading...");
  const auto digests = download_and_merge(plan, target);
  auto binary = _scan_binary(target);
  if (!binary) {
    err("error: llama-server not found after install in " + target.string());
    return 3;
  }
  // Written once the program is found and before the smoke test, so an install that ends with 4 is
  // recorded too.
  write_provenance(target, {plan.tag, plan.release_name, plan.backend, plan.os, plan.arch, plan.assets, *binary, digests});
  out("installed: " + binary->string());
  if (!smoke) return 0;
  auto [passed, text] = smoke_test(*binary);
  if (passed) {
    // Shows the first line of the output; without a newline, find returns npos and substr keeps
    // the whole text.
    out("smoke test OK: " + text.substr(0, text.find('\n')));
    return 0;
  }
  err("WARNING: smoke test failed for backend=" + plan.backend + ": " + text);
  err("  the binary may be missing runtime libs (e.g. Vulkan/CUDA). re-run with --backend cpu for a universal fallback.");
  return 4;
}

}  // namespace

fs::path DEFAULT_TARGET() { return serve::model_server::code_root() / "vendor" / "llamacpp"; }

Plan plan(const std::string& tag, const std::string& backend, const std::string& cuda_ver, bool prefer_cuda,
          const fs::path& target) {
  // This local hides the out() printer inside the function.
  Plan out;
  out.os = _os();
  out.arch = _arch();
  // The automatic choice depends on os and arch, so both must be set first.
  out.backend = backend == "auto" ? select_backend(out.os, out.arch, prefer_cuda) : backend;
  const ordered_json release = fetch_release(tag);
  const std::string tag_name = release.is_object() ? release.value("tag_name", std::string()) : std::string();
  // Replaces a request such as "latest" by the release's own tag, so asset selection and the
  // provenance check work with the resolved tag. Without a tag_name the requested tag stays.
  out.tag = tag_name.empty() ? tag : tag_name;
  out.assets = select_assets(_asset_map(release), out.tag, out.os, out.arch, out.backend, cuda_ver);
  for (const auto& asset : out.assets) out.total_bytes += asset.size;
  const std::string name = release.is_object() ? release.value("name", std::string()) : std::string();
  out.release_name = name.empty() ? out.tag : name;
  out.cuda_ver = cuda_ver;
  out.target = target.string();
  return out;
}

// Builds the text without printing it. The CUDA version appears just for the "cuda" backend,
// though the plan carries it for the others too.
std::vector<std::string> plan_lines(const Plan& plan) {
  std::vector<std::string> lines = {"llama.cpp " + plan.tag + " (" + plan.release_name + ")",
                                    "  host:   " + plan.os + "/" + plan.arch + "  backend=" + plan.backend +
                                        (plan.backend == "cuda" ? "  cuda=" + plan.cuda_ver : ""),
                                    "  target: " + plan.target};
  for (const auto& asset : plan.assets) lines.push_back("  asset: " + asset.name + "  (" + megabytes(asset.size) + " MB)");
  lines.push_back("  total download: " + megabytes(plan.total_bytes) + " MB");
  return lines;
}

// Returns 2 when the plan cannot be resolved, 1 when the install throws or --print-path finds
// nothing, and otherwise 0 or the code of install().
int main(const std::vector<std::string>& argv) {
  const auto args = make_parser().parse(argv);
  // Must happen before plan() asks for the host, because the override travels through the
  // environment; the final 1 replaces a value already set there.
  if (auto os = args.value("os")) ::setenv("ZURAZA_LLAMACPP_FORCE_OS", os->c_str(), 1);
  if (auto arch = args.value("arch")) ::setenv("ZURAZA_LLAMACPP_FORCE_ARCH", arch->c_str(), 1);
  // Options with a default can be dereferenced directly; --os and --arch have none and are tested
  // above.
  const fs::path target = *args.value("target");
  // Answered before any release is fetched. When nothing is found an empty line is printed, so a
  // calling script must look at the exit code.
  if (args.flag("print_path")) {
    auto binary = _scan_binary(target);
    out(binary ? binary->string() : "");
    return binary ? 0 : 1;
  }
  const bool force = args.flag("force") || switch_on("ZURAZA_LLAMACPP_FORCE");
  Plan the_plan;
  try {
    the_plan = plan(*args.value("tag"), *args.value("backend"), *args.value("cuda"),
                    switch_on("ZURAZA_LLAMACPP_PREFER_CUDA"), target);
  } catch (const FatalExit& stop) {
    err(std::string("error: ") + stop.what());
    return 2;
  } catch (const std::exception& failure) {
    err(std::string("error resolving llama.cpp release: ") + failure.what());
    return 2;
  }
  for (const auto& line : plan_lines(the_plan)) out(line);
  // Comes after the plan is printed and before the target is examined, so a dry run shows the plan
  // even when the release is already installed.
  if (args.flag("dry_run")) return 0;
  // A matching record is not enough: if the program itself is gone from the target, the install
  // runs again.
  if (!force && provenance_matches(read_provenance(target), the_plan)) {
    if (auto binary = _scan_binary(target)) {
      out("already installed (tag=" + the_plan.tag + ", backend=" + the_plan.backend + "); use --force to re-download.");
      out("  llama-server: " + binary->string());
      return 0;
    }
  }
  try {
    // An interruption unwinds the install, removing its temporary folder,
    // and the scope's end then ends the process by that signal.
    InterruptScope interrupt;
    return install(the_plan, target, !args.flag("no_smoke"));
  } catch (const std::exception& failure) {
    err(failure.what());
    return 1;
  }
}

}  // namespace scripts::bootstrap_llamacpp
