// Streaming one release archive to a file, hashing it in the same pass, with
// progress on standard error at most once a second.
//
//   std::string sha = _download(asset.url, tmp / "asset0_x.zip");   // 64 hex digits
//
// Transport failures, statuses outside 200..299 and write errors propagate;
// a partly written file stays for the caller's temporary folder. The URL
// must be https unless it is on a loopback host (FatalExit otherwise).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace scripts::bootstrap_llamacpp {

namespace fs = std::filesystem;

inline constexpr std::size_t DOWNLOAD_CHUNK = 1048576;

std::string _download(const std::string& url, const fs::path& dest, double timeout = 600.0);

// The four output lines; MB are 1,000,000 bytes.
std::string _progress_line(const std::string& name, std::int64_t received, std::int64_t total, double elapsed);
std::string _completion_line(const std::string& name, std::int64_t received, std::int64_t total, double elapsed);

}  // namespace scripts::bootstrap_llamacpp
