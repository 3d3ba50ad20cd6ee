/*
 * Writes and reads the JSON record of an install, compares it with a plan, and runs the installed
 * program once. write_provenance and provenance_matches share the same keys, so a key renamed in
 * one must be renamed in the other or the match fails every time. Reading and testing report
 * trouble through their results, whereas a failed write throws.
 */
#include "scripts/bootstrap_llamacpp/provenance.h"

#include "brevane/process/child.h"
#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <chrono>
#include <ctime>
#include <fstream>

namespace scripts::bootstrap_llamacpp {
namespace {

namespace pm = brevane::process_manager;

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char buffer[32];
  // The fixed +00:00 offset is right because gmtime_r yields UTC.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
  return buffer;
}

std::string text_of(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  // The odd fallback equals no real value, so a missing or non-string member cannot match a plan
  // field, even an empty one.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string("\x01missing");
}

}  // namespace

void write_provenance(const fs::path& target, const InstallRecord& record) {
  ordered_json assets = ordered_json::array();
  // Hashes belong to assets by position; entries without a partner in the other list are left out.
  for (std::size_t i = 0; i < std::min(record.assets.size(), record.sha256s.size()); ++i) {
    const auto& asset = record.assets[i];
    assets.push_back({{"name", asset.name}, {"url", asset.url}, {"size", asset.size}, {"sha256", record.sha256s[i]}});
  }
  const ordered_json out = {{"llama_cpp_tag", record.tag},
                            {"llama_cpp_release_name", record.release_name},
                            {"backend", record.backend},
                            {"platform", {{"os", record.os}, {"arch", record.arch}}},
                            {"binary", record.binary.filename().string()},
                            {"assets", assets},
                            {"installed_at", utc_now()}};
  std::ofstream file(target / PROVENANCE_NAME, std::ios::binary | std::ios::trunc);
  file << brevane::text::dumps(out, brevane::text::JsonStyle::indented(2)) << "\n";
  // Closing forces the buffered text out, so the test after it also catches late write errors.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + (target / PROVENANCE_NAME).string());
}

std::optional<ordered_json> read_provenance(const fs::path& target) {
  auto text = brevane::text::read_text_file_if_readable(target / PROVENANCE_NAME);
  if (!text || !brevane::text::is_valid_utf8(*text)) return std::nullopt;
  return brevane::text::parse_json_text(*text);
}

bool provenance_matches(const std::optional<ordered_json>& prov, const Plan& plan) {
  // A record that is not an object describes no installation.
  if (!prov || !prov->is_object() || prov->empty()) return false;
  const ordered_json no_platform = ordered_json::object();
  auto platform_it = prov->find("platform");
  // A missing platform becomes an empty object, whose lookups then fail to match instead of
  // throwing.
  const ordered_json& platform = platform_it != prov->end() && platform_it->is_object() ? *platform_it : no_platform;
  std::vector<std::string> installed;
  if (auto assets = prov->find("assets"); assets != prov->end() && assets->is_array()) {
    for (const auto& entry : *assets) {
      if (!entry.is_object()) continue;
      auto name = entry.find("name");
      if (name != entry.end() && name->is_string() && !name->get<std::string>().empty()) installed.push_back(*name);
    }
  }
  std::vector<std::string> planned;
  for (const auto& asset : plan.assets) planned.push_back(asset.name);
  // Names must agree in order and number: a record of [b, a] does not match a plan of [a, b].
  // Sizes, URLs and hashes are not compared, and the files on disk are not looked at.
  return text_of(*prov, "llama_cpp_tag") == plan.tag && text_of(*prov, "backend") == plan.backend &&
         text_of(platform, "os") == plan.os && text_of(platform, "arch") == plan.arch && installed == planned;
}

std::pair<bool, std::string> smoke_test(const fs::path& binary, double timeout) {
  try {
    pm::StartOptions options;
    options.stdout_stream = pm::Stream::pipe();
    options.stderr_stream = pm::Stream::pipe();
    pm::Child child = pm::Child::spawn({binary.string(), "--version"}, options, true);
    // Seconds become whole milliseconds, so the default 15.0 gives 15000.
    auto done = child.communicate({}, std::chrono::milliseconds(static_cast<long>(timeout * 1000)));
    if (done.timed_out) {
      child.kill_group();
      return {false, "failed to launch: timed out after " + std::to_string(static_cast<long>(timeout)) + " seconds"};
    }
    // Read only after the timeout branch, when the program has ended and has a status.
    const int code = *child.returncode();
    // Both streams are joined because programs differ in where they print a version.
    std::string text = brevane::text::strip(done.stdout_text + done.stderr_text);
    // A silent program still yields a message, such as "exit=0"; success depends on the status
    // alone.
    if (text.empty()) text = "exit=" + std::to_string(code);
    return {code == 0, text};
  } catch (const std::exception& error) {
    // A program that cannot be started gives a false result with the reason, not an exception.
    return {false, std::string("failed to launch: ") + error.what()};
  }
}

}  // namespace scripts::bootstrap_llamacpp
