/*
 * Runs a type-library tool from its command line to its exit status and supplies the helpers its
 * body uses. run_tlb_tool settles the Bin and output folders, records which listed libraries exist
 * and hands the resulting TlbRun to the body. The body can then walk the libraries with
 * for_each_present, digest them, build JSON lines and store them through write_output. A
 * ToolFailure thrown there comes back to run_checked, which prints it and gives status 1.
 */
#include "scripts/typelib_tools/tlb_tool.h"

#include "brevane/install/zuraza_install.h"
#include "brevane/runtime/environment.h"
#include "brevane/text/json_text.h"
#include "scripts/tool_support/arg_parser.h"
#include "scripts/tool_support/output_file.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <ostream>
#include <system_error>

namespace scripts::typelib_tools {

namespace {

tool_support::ArgParser make_parser(const TlbToolSetup& setup) {
  tool_support::ArgParser parser(setup.prog, setup.description);
  parser.add_value("--bin", "BIN", "ZURAZA Bin dir containing the .tlb files");
  parser.add_value("--kb", "KB", setup.kb_help);
  parser.add_list("--tlbs", "TLBS", "");
  return parser;
}

// ZURAZA_BIN when set and not empty, else the discovered Bin folder.
std::string default_bin() {
  const auto env = brevane::runtime::process_env("ZURAZA_BIN");
  if (env && !env->empty()) return *env;
  return brevane::zuraza_install::discover_bin_dir().string();
}

// ZURAZA_KB when set (empty meaning the working folder), else "data".
std::string default_kb() { return brevane::runtime::process_env("ZURAZA_KB").value_or("data"); }

// Prints the message without the program's name, unlike the folder failure in run_tlb_tool, so an
// exception's text has to make sense alone.
int run_checked(const std::function<int(const TlbRun&)>& body, const TlbRun& run, std::ostream& err) {
  try {
    return body(run);
  } catch (const std::exception& error) {
    err << error.what() << "\n";
    return 1;
  }
}

}  // namespace

int run_tlb_tool(const TlbToolSetup& setup, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err, const std::function<int(const TlbRun&)>& body) {
  return tool_support::run_parsed(make_parser(setup), args, out, err, [&](const tool_support::ParsedArgs& parsed) {
    TlbRun run;
    run.bin = parsed.value("--bin").value_or(default_bin());
    // An option given empty still counts as given: "--kb=" leads to "graph" under the working
    // folder, whatever ZURAZA_KB holds.
    run.out_dir = fs::path(parsed.value("--kb").value_or(default_kb())) / "graph";
    const std::vector<std::string> tlbs = parsed.list("--tlbs").value_or(DEFAULT_TLBS);
    try {
      fs::create_directories(run.out_dir);
    } catch (const std::exception& error) {
      err << setup.prog << ": " << error.what() << "\n";
      return 1;
    }
    bool any_present = false;
    for (const std::string& file : tlbs) {
      const fs::path path = run.bin / file;
      std::error_code ec;
      // With an error code, exists doesn't throw; a path that can't be examined counts as missing.
      run.libraries.push_back({file, path, fs::exists(path, ec)});
      any_present = any_present || run.libraries.back().present;
    }
    // A bare "--tlbs" lists nothing, so it passes this check and the body runs with no libraries.
    if (!tlbs.empty() && !any_present) {
      // The empty visitor leaves just the skip lines of the walk.
      for_each_present(run, out, [](const ListedLibrary&) {});
      // Flushed so that the skip lines come before the error when both streams share one
      // destination.
      out << std::flush;
      err << "no type library found in " << path_text(run.bin) << "; existing outputs left unchanged\n";
      return 1;
    }
    return run_checked(body, run, err);
  });
}

void for_each_present(const TlbRun& run, std::ostream& out, const std::function<void(const ListedLibrary&)>& visit) {
  for (const ListedLibrary& library : run.libraries) {
    if (library.present) visit(library);
    else out << "  skip (missing): " << path_text(library.path) << "\n";
  }
}

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // EIO gives the exception a reason when errno is 0.
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
  // The deleter frees the context also when a read failure throws.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> block(DIGEST_BLOCK);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // Reaching the end of the file sets eof and fail but not bad, so a short last block is still
    // digested. A file of 65537 bytes takes one read of 65536 and one of 1; an empty file adds 0
    // bytes and gets the digest of empty input.
    if (in.bad()) throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  std::string hex;
  // Two hex digits and the terminating null; a byte of 10 becomes "0a".
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string manifest_time() {
  const auto now = std::chrono::system_clock::now();
  // The remainder is the part below one second: 1500000 microseconds since the epoch leave 500000,
  // written ".500000". Padding to six digits keeps 42 as ".000042".
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = text;
  if (micros != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    out += fraction;
  }
  return out + "+00:00";
}

// Cuts the text at each "/" and joins the parts worth keeping: "/a//./b/" becomes "/a/b". A ".."
// part is kept, since the file system is not consulted.
std::string path_text(const fs::path& path) {
  const std::string text = path.string();
  std::string out = text.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  // The bound includes text.size(), so the part after the last separator is handled too; start
  // then moves past the size and ends the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out += (out.empty() || out == "/" ? "" : "/") + part;
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

// Keeps the order of the records and of their keys; no records give an empty text.
std::string jsonl_text(const std::vector<nlohmann::ordered_json>& records) {
  std::string text;
  for (const auto& record : records) text += brevane::text::dumps(record) + "\n";
  return text;
}

void write_output(const fs::path& path, const std::string& text, const std::string& prefix) {
  try {
    tool_support::replace_file(path, text);
  } catch (const std::system_error& error) {
    // Takes just the system's reason from the code, because what() would bring in the path a
    // second time.
    throw ToolFailure(prefix + path_text(path) + ": " + error.code().message());
  }
}

}  // namespace scripts::typelib_tools
