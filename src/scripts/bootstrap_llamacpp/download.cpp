/*
 * Streams one URL to a file and returns the SHA-256 of what was written. _download checks the URL,
 * then hands each chunk from the HTTP client to a Receiver, which must see the answer's status
 * before any data. The Receiver gathers chunks in memory and, in blocks, writes them, hashes them,
 * counts them and reports progress. finish() then flushes the rest and ends the digest, so it can
 * run only once per Receiver.
 */
#include "scripts/bootstrap_llamacpp/download.h"

#include "brevane/net/client/http_client.h"
#include "brevane/text/number.h"
#include "scripts/bootstrap_llamacpp/interrupt.h"
#include "scripts/bootstrap_llamacpp/release.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

namespace scripts::bootstrap_llamacpp {
namespace {

// The format must hold exactly one conversion for a double; output beyond 63 characters is cut.
std::string fixed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

double megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / 1000000.0; }

struct DigestCloser {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The receiving end of one download: file, digest, counters and progress.
class Receiver {
 public:
  // name_ is taken from the member dest_, since the parameter has been moved from by then. This
  // relies on dest_ being declared before name_.
  Receiver(const std::string& url, fs::path dest) : url_(url), dest_(std::move(dest)), name_(dest_.filename().string()) {
    EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  }

  // The status is tested before open() truncates the destination, so an error answer leaves an
  // existing file as it was.
  void on_answer(int status, std::int64_t total) {
    if (status < 200 || status > 299) throw std::runtime_error("HTTP Error " + std::to_string(status) + " for " + url_);
    total_ = total;
    if (!out_.is_open()) open();
  }

  void on_data(std::string_view chunk) {
    // Throwing from here ends the transfer while data flows; the partly filled block is dropped.
    InterruptScope::check();
    pending_.append(chunk);
    // Small network chunks are joined into blocks of at least 1 MiB: with chunks of 16384 bytes,
    // the 64th brings the total to 1048576 and triggers one write.
    if (pending_.size() >= DOWNLOAD_CHUNK) consume();
  }

  std::string finish() {
    if (!out_.is_open()) open();
    // The tail below the block size is still pending here; without this call both file and digest
    // would lack the last bytes.
    consume();
    // Closing flushes the stream's own buffer, so a full disk may show only now; the state is
    // therefore tested after it.
    out_.close();
    if (!out_) throw std::runtime_error("cannot write " + dest_.string());
    std::fputs(_completion_line(name_, received_, total_, elapsed()).c_str(), stderr);
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_.get(), bytes, &length);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      // High half first, so byte 0xaf becomes "af" and the 32 digest bytes become 64 lower-case
      // digits.
      hex += HEX[bytes[i] >> 4];
      hex += HEX[bytes[i] & 0xf];
    }
    return hex;
  }

  std::int64_t received() const { return received_; }

 private:
  void open() {
    out_.open(dest_, std::ios::binary | std::ios::trunc);
    if (!out_) throw std::runtime_error("cannot write " + dest_.string());
    // The clock restarts when the answer has arrived, which keeps connection time out of the rate.
    // Setting next_status_ to the same moment lets the first block print at once.
    start_ = std::chrono::steady_clock::now();
    next_status_ = start_;
  }

  double elapsed() const {
    // The floor of one millisecond keeps the rate divisions from dividing by zero.
    return std::max(0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

  void consume() {
    if (pending_.empty()) return;
    out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    if (!out_) throw std::runtime_error("cannot write " + dest_.string());
    // Hash and count follow a write that reported no error, so both describe the same bytes as the
    // file.
    EVP_DigestUpdate(digest_.get(), pending_.data(), pending_.size());
    received_ += static_cast<std::int64_t>(pending_.size());
    pending_.clear();
    const auto now = std::chrono::steady_clock::now();
    if (now < next_status_) return;
    std::fputs(_progress_line(name_, received_, total_, elapsed()).c_str(), stderr);
    std::fflush(stderr);
    // Counted from now rather than from the previous due time, so a stall is not followed by a
    // burst of overdue lines.
    next_status_ = now + std::chrono::seconds(1);
  }

  std::string url_;
  fs::path dest_;
  std::string name_;
  std::ofstream out_;
  std::string pending_;
  std::unique_ptr<EVP_MD_CTX, DigestCloser> digest_{EVP_MD_CTX_new()};
  std::int64_t total_ = 0;
  std::int64_t received_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next_status_ = start_;
};

// Content-Length as a size; missing or empty is 0 ("unknown").
std::int64_t content_length(const brevane::net::Response& head) {
  const std::string text = head.headers.get("Content-Length").value_or("");
  if (text.empty()) return 0;
  auto value = brevane::text::parse_int(text);
  if (!value) throw std::runtime_error("invalid Content-Length: '" + text + "'");
  return *value;
}

}  // namespace

// For 50,000,000 of 200,000,000 bytes in 10 seconds the rate is 5.0 MB/s, the share 25.0% and the
// eta 150 / 5 = 30 s. elapsed must be above zero.
std::string _progress_line(const std::string& name, std::int64_t received, std::int64_t total, double elapsed) {
  const double rate = megabytes(received) / elapsed;
  if (total == 0) {
    return "  download: " + name + "  " + fixed("%6.1f", megabytes(received)) + " MB  " + fixed("%5.1f", rate) + " MB/s\n";
  }
  const double percent = 100.0 * static_cast<double>(received) / static_cast<double>(total);
  // The inner bound avoids a division by zero while nothing has arrived; the outer one keeps the
  // eta at 0 if more arrives than was announced.
  const double remaining = std::max(0.0, megabytes(total - received) / std::max(rate, 0.001));
  return "  download: " + name + "  " + fixed("%6.1f", megabytes(received)) + "/" + fixed("%6.1f", megabytes(total)) +
         " MB  " + fixed("%5.1f", percent) + "%  " + fixed("%5.1f", rate) + " MB/s  eta " + fixed("%4.0f", remaining) +
         "s\n";
}

std::string _completion_line(const std::string& name, std::int64_t received, std::int64_t total, double elapsed) {
  const double rate = megabytes(received) / elapsed;
  const std::string sizes =
      total == 0 ? fixed("%6.1f", megabytes(received)) : fixed("%6.1f", megabytes(received)) + "/" + fixed("%6.1f", megabytes(total));
  return "  download complete: " + name + "  " + sizes + " MB  " + fixed("%5.1f", rate) + " MB/s\n";
}

std::string _download(const std::string& url, const fs::path& dest, double timeout) {
  require_secure_url(url, "download");
  // A transfer that begins with https may be redirected only to https. The abort callback lets the
  // client notice a signal even when no chunk arrives to trigger the check in on_data.
  brevane::net::HttpClient http({.timeout_s = timeout,
                                 .follow_redirects = true,
                                 .redirect_protocols = url.rfind("https", 0) == 0 ? "https" : "http,https",
                                 .per_operation_timeout = true,
                                 .use_environment_proxy = true,
                                 .abort_requested = [] { return InterruptScope::requested(); }});
  Receiver receiver(url, dest);
  bool started = false;
  auto sink = [&](const brevane::net::Response& head, std::string_view chunk) {
    // content_length runs before on_answer, so a malformed length is reported ahead of a bad
    // status.
    if (!started) receiver.on_answer(head.status, content_length(head));
    started = true;
    receiver.on_data(chunk);
  };
  const auto answer = http.get_streaming(url, sink, {{"User-Agent", USER_AGENT}, {"Accept", ""}});  // "" drops the default Accept
  // An empty body may never reach the sink; the status must still be tested and the empty file
  // created.
  if (!started) receiver.on_answer(answer.status, content_length(answer));
  return receiver.finish();
}

}  // namespace scripts::bootstrap_llamacpp
