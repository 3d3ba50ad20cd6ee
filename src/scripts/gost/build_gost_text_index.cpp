/*
 * Parses the command line and turns each inventory row that names a readable page into chunk
 * records in one output file. main resolves the options and calls build, which cleans each page
 * into lines, hashes the file and passes both to emit_chunks. The records go to a ".partial" file
 * beside the target, renamed over it only after a successful close, so a failed run leaves an
 * earlier target in place. Failures travel as exceptions up to main, which turns them into exit
 * status 1.
 */
#include "scripts/gost/build_gost_text_index.h"

#include "scripts/gost/chunker.h"
#include "scripts/gost/html_text.h"
#include "serve/gost/catalog_csv.h"
#include "serve/gost/data_file.h"
#include "serve/foundation/json_lines.h"

#include "brevane/runtime/portable.h"
#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace scripts::build_gost_text_index {
namespace {

using serve::gost_kb::cell;

constexpr const char* PROG = "build_gost_text_index";
constexpr std::size_t DIGEST_BLOCK = 65536;

std::string usage() { return std::string("usage: ") + PROG + " [-h] [--inventory INVENTORY] [--doc-root DOC_ROOT] [--out OUT]\n"; }

std::string help() {
  return usage() +
         "\nBuild text_chunks.jsonl from the local HTML copies of the GOST documents.\n"
         "\noptions:\n"
         "  -h, --help            show this help message and exit\n"
         "  --inventory INVENTORY\n"
         "                        catalogue inventory (default: " + DEFAULT_INVENTORY().string() + ")\n"
         "  --doc-root DOC_ROOT   folder below which each row's folder and html_file lie (default: " +
         DEFAULT_DOC_ROOT().string() + ")\n"
         "  --out OUT             chunk file to write (default: " + DEFAULT_OUT().string() + ")\n";
}

int usage_error(const std::string& message) {
  std::cerr << usage() << PROG << ": error: " << message << "\n";
  return 2;
}

// Lets a unique_ptr own the digest context, so it is freed on the throwing paths of sha256 too.
struct EvpFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A temporary output file that is removed unless it was moved into place.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    // The error_code overload keeps the destructor from throwing, which would end the program if
    // another exception were already unwinding.
    std::error_code ec;
    if (!committed_) fs::remove(path_, ec);
  }
  // A copy would remove the file on its own destruction while the other object still needs it.
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const fs::path& path() const { return path_; }
  void commit_as(const fs::path& target) {
    fs::rename(path_, target);
    // Set only after the rename has returned: if it throws, the flag stays false and the
    // destructor removes the temporary file.
    committed_ = true;
  }

 private:
  fs::path path_;
  bool committed_ = false;
};

// The page's path below the document root as "/"-separated names, the way a
// path object spells it: "." names and doubled separators fall away, ".."
// stays, and a backslash inside a name becomes "/" as well.
std::string relative_source(const std::string& folder, const std::string& html_file) {
  std::string rel;
  // Joining before splitting lets both parts contribute several names: "./eskd//" and "gost.html"
  // give ".", "eskd" and "gost.html", hence "eskd/gost.html".
  for (const auto& name : fs::path(folder) / html_file) {
    const std::string part = name.generic_string();
    if (part.empty() || part == "." || part == "/") continue;
    rel += (rel.empty() ? "" : "/") + part;
  }
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

}  // namespace

fs::path ROOT() { return brevane::portable::executable_dir(); }
fs::path DEFAULT_INVENTORY() { return ROOT() / "data" / "gost" / "inventory.csv"; }
fs::path DEFAULT_DOC_ROOT() { return ROOT() / "data" / "gost" / "documents"; }
fs::path DEFAULT_OUT() { return ROOT() / "data" / "gost" / "text_chunks.jsonl"; }

std::string sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::unique_ptr<EVP_MD_CTX, EvpFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::array<char, DIGEST_BLOCK> block;
  // A short last block sets the stream's fail state, yet gcount still tells how many bytes
  // arrived, so they are hashed before the loop ends. A file of 70000 bytes gives blocks of 65536
  // and 4464.
  while (in) {
    in.read(block.data(), block.size());
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount()));
  }
  // The loop ends at end of file and on a read error alike; only badbit tells the error apart, and
  // without this test a partial digest would be returned.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x3f becomes "3f"; the 32 digest bytes make 64 digits.
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

std::size_t build(const fs::path& inventory, const fs::path& doc_root, const fs::path& out) {
  auto inventory_text = serve::gost_kb::read_optional_text(inventory);
  if (!inventory_text) throw std::runtime_error("cannot read inventory " + inventory.string());
  const std::vector<serve::gost_kb::Row> rows = serve::gost_kb::parse_csv(*inventory_text);

  // A bare file name has an empty parent path, for which there is no folder to create.
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  // Declared before the stream, so on an exception the stream is destroyed and closed first and
  // the file can then be removed; Windows refuses to remove a file that is still open this way.
  PartialFile partial(out.string() + ".partial");
  std::ofstream file(partial.path(), std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot write " + partial.path().string());

  std::size_t total = 0;
  for (const auto& row : rows) {
    const std::string folder = cell(row, "folder");
    const std::string html_file = cell(row, "html_file");
    if (cell(row, "status") == "not_found" || html_file.empty()) continue;
    // A page outside the document root has no relative source path.
    if (fs::path(folder).is_absolute() || fs::path(html_file).is_absolute()) continue;
    // operator/ would discard doc_root if either part were absolute, which the check above rules
    // out.
    const fs::path page = doc_root / folder / html_file;
    auto bytes = serve::kb::read_text_file_if_readable(page);
    if (!bytes) continue;
    const std::vector<std::string> lines = clean_lines(brevane::text::sanitize_utf8(*bytes));
    // The digest covers the file as stored, not the sanitized text. The page is opened a second
    // time here, and a failure now ends the build instead of skipping the row.
    const std::string digest = sha256(page);
    for (const auto& record : emit_chunks(row, lines, relative_source(folder, html_file), digest)) {
      file << brevane::text::dumps(record) << '\n';
      ++total;
    }
  }
  // Closing flushes the buffered tail, so a full disk may show only here; an error from an earlier
  // write is still set in the stream as well. The file must be closed before it is renamed.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + partial.path().string());
  partial.commit_as(out);
  return total;
}

int main(const std::vector<std::string>& args) {
  static const std::array<std::string, 4> LONG_OPTIONS = {"--help", "--inventory", "--doc-root", "--out"};
  std::map<std::string, std::string> given;
  std::vector<std::string> unrecognized;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      std::cout << help();
      return 0;
    }
    // Positional arguments, other short options and a bare "--" are only collected here and
    // reported together after the loop, so "foo -h" still prints the help and returns 0.
    if (arg.size() <= 2 || arg.rfind("--", 0) != 0) {
      unrecognized.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    // An option may be shortened to a unique prefix, and an exact name wins at once. "--d=x"
    // selects --doc-root, while "--=x" has the name "--", matches all four and is ambiguous.
    std::vector<std::string> matches;
    for (const auto& option : LONG_OPTIONS) {
      if (option == name) {
        matches = {option};
        break;
      }
      if (option.rfind(name, 0) == 0) matches.push_back(option);
    }
    if (matches.empty()) {
      unrecognized.push_back(arg);
      continue;
    }
    if (matches.size() > 1) return usage_error("ambiguous option: " + name);
    const std::string& option = matches.front();
    if (option == "--help") {
      if (eq != std::string::npos) return usage_error("argument -h/--help: ignored explicit argument '" + arg.substr(eq + 1) + "'");
      std::cout << help();
      return 0;
    }
    // The value follows "=" and may be empty, or is the next argument unless that begins with "-".
    // So "--out --doc-root d" is an error, and a file named "-x" has to be given as "--out=-x". A
    // repeated option keeps its last value.
    if (eq != std::string::npos) {
      given[option] = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
      given[option] = args[++i];
    } else {
      return usage_error("argument " + option + ": expected one argument");
    }
  }
  if (!unrecognized.empty()) {
    std::string joined;
    for (const auto& arg : unrecognized) joined += (joined.empty() ? "" : " ") + arg;
    return usage_error("unrecognized arguments: " + joined);
  }

  auto value = [&](const std::string& option, const fs::path& fallback) {
    auto it = given.find(option);
    return it == given.end() ? fallback.string() : it->second;
  };
  const std::string inventory = value("--inventory", DEFAULT_INVENTORY());
  const std::string doc_root = value("--doc-root", DEFAULT_DOC_ROOT());
  const std::string out = value("--out", DEFAULT_OUT());
  try {
    const std::size_t total = build(inventory, doc_root, out);
    std::cout << "wrote " << total << " chunks -> " << out << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << PROG << ": error: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace scripts::build_gost_text_index
