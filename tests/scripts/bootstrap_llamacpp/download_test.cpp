/*
 * Checks the lines that report a download's progress and the download itself, which writes the
 * body to a file and returns its sha256 digest. The formatting functions get fixed byte counts and
 * times, so their output is exact; the transfers run against a local fake server and only the
 * stable parts of their lines are compared.
 */
#include "scripts/bootstrap_llamacpp/download.h"

#include "brevane/text/digest.h"
#include "fakes/fake_servers.h"
#include "scripts/bootstrap_llamacpp/release.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scripts::bootstrap_llamacpp {
namespace {

using testing_support::TempDir;

TEST(DownloadLines, FixedWidthDecimalMegabytes) {
  // Worked through: 12582912 bytes are 12.6 MB, 40.0% of 31457280. Over 1.02 seconds that is 12.3
  // MB/s, and the remaining 18.9 MB need about 1.5 seconds, shown as 2.
  EXPECT_EQ(_progress_line("a.zip", 12582912, 31457280, 1.02),
            "  download: a.zip    12.6/  31.5 MB   40.0%   12.3 MB/s  eta    2s\n");
  // A total of 0 means the size is unknown, so the total, percentage and remaining time are left
  // out and nothing is divided by it.
  EXPECT_EQ(_progress_line("a.zip", 0, 0, 0.001), "  download: a.zip     0.0 MB    0.0 MB/s\n");
  EXPECT_EQ(_completion_line("a.zip", 1500000, 1500000, 1.0), "  download complete: a.zip     1.5/   1.5 MB    1.5 MB/s\n");
  EXPECT_EQ(_completion_line("a.zip", 0, 0, 0.001), "  download complete: a.zip     0.0 MB    0.0 MB/s\n");
}

TEST(Download, StreamsToTheFileWithItsDigestAndOnlyTheUserAgent) {
  testing_support::FakeReleaseServer server;
  // The 17 extra bytes make the last chunk a short one, so a loop that handled only full chunks
  // would lose them.
  const std::string big(3 * DOWNLOAD_CHUNK + 17, 'z');
  server.set_release("b1", "", {{.name = "big.bin", .bytes = big}, {.name = "empty.bin", .bytes = ""}});
  TempDir dir;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(_download(server.base() + "/dl/big.bin", dir.path() / "asset0_big.bin"), brevane::text::sha256_hex(big));
  // Taken before the next request, which would replace the headers the server remembers.
  const auto headers = server.last_headers();
  EXPECT_EQ(_download(server.base() + "/dl/empty.bin", dir.path() / "asset1_empty.bin"), brevane::text::sha256_hex(""));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing_support::read_file(dir.path() / "asset0_big.bin"), big);
  EXPECT_THAT(err, ::testing::HasSubstr("  download: asset0_big.bin  "));
  EXPECT_THAT(err, ::testing::HasSubstr("  download complete: asset0_big.bin     3.1/   3.1 MB  "));
  EXPECT_THAT(err, ::testing::HasSubstr("  download complete: asset1_empty.bin     0.0 MB  "));
  EXPECT_EQ(headers.at("User-Agent"), "brevane-bootstrap");
  EXPECT_EQ(headers.count("Authorization"), 0u);
  EXPECT_EQ(headers.count("Accept"), 0u);
}

TEST(Download, ErrorStatusesAndInsecureUrlsCreateNothing) {
  testing_support::FakeReleaseServer server;
  TempDir dir;
  // An error status from the server is a runtime_error, while a refused address below is a
  // FatalExit. In both cases the file must not have been created.
  EXPECT_THROW(_download(server.base() + "/dl/missing.zip", dir.path() / "a.zip"), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.path() / "a.zip"));
  EXPECT_THROW(_download("http://downloads.example.org/a.zip", dir.path() / "b.zip"), FatalExit);
  EXPECT_FALSE(fs::exists(dir.path() / "b.zip"));
}

}  // namespace
}  // namespace scripts::bootstrap_llamacpp
