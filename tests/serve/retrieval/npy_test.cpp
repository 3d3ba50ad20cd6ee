/*
 * Checks the reading and writing of float matrices as .npy bytes, as keyed .npz archives and as
 * memory-mapped files written row by row. One small sample matrix passes through each format and
 * must come back unchanged, while damaged or inconsistent input must throw before any data is
 * returned.
 */
#include "serve/retrieval/npy.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace serve::semantic_search {
namespace {

using testing_support::TempDir;

Matrix sample() { return Matrix{2, 3, {1.0f, -2.5f, 3.0f, 0.0f, 1e-7f, 42.0f}}; }

TEST(Npy, HeaderIsVersionOneAlignedToSixtyFour) {
  const std::string header = npy_header(1000, 384);
  EXPECT_EQ(header.size() % 64, 0u);
  EXPECT_EQ(header.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // The dictionary starts after 10 bytes of magic, version and length. Taking find('}') - 9
  // characters from there includes the closing brace.
  EXPECT_EQ(header.substr(10, header.find('}') - 9), "{'descr': '<f4', 'fortran_order': False, 'shape': (1000, 384), }");
  EXPECT_EQ(header.back(), '\n');
  const Matrix back = parse_npy(npy_bytes(sample()));
  EXPECT_EQ(back.rows, 2);
  EXPECT_EQ(back.cols, 3);
  EXPECT_EQ(back.data, sample().data);
  EXPECT_THROW(parse_npy("not an array"), std::runtime_error);
  // Prefix, dictionary and newline take 10 + 59 + 1 = 70 bytes, and alignment pads the header to
  // 128, so this cut falls inside the header.
  EXPECT_THROW(parse_npy(npy_bytes(sample()).substr(0, 70)), std::runtime_error);
}

// Headers that describe data the file does not hold are refused, whatever
// the arithmetic of their shape.
TEST(Npy, MalformedHeadersAreRefused) {
  // These 64 bytes hold 16 floats, more than the wrapped sizes of 8 and 0 would ask for, so a
  // plain length check after the overflow would let those shapes pass.
  const std::string floats(64, '\0');
  auto with_dict = [](const std::string& dict) {
    // The length field is two bytes, low byte first. The high byte is fixed at 0, so dict must
    // stay under 256 characters.
    return std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(dict.size()) + '\0' + dict;
  };
  const std::vector<std::string> cases = {
      npy_header((std::int64_t{1} << 61) + 1, 8) + floats,  // rows * cols wraps round to 8
      npy_header(std::int64_t{1} << 62, 4) + floats,        // its size in bytes wraps round to 0
      with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (2x, 3), }") + floats,
      with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999, 1), }") + floats,
      with_dict("{'descr': <f4, 'shape': (1, 1), }") + floats,
  };
  for (const auto& bytes : cases) EXPECT_THROW(parse_npy(bytes), std::runtime_error) << bytes.substr(10, 70);
}

TEST(Npz, RoundTripUnderItsKey) {
  TempDir dir;
  const auto path = dir.path() / "m.npz";
  write_npz(path, "matrix", sample());
  EXPECT_EQ(read_npz(path, "matrix").data, sample().data);
  EXPECT_THROW(read_npz(path, "other"), std::runtime_error);
  EXPECT_THROW(read_npz(dir.write("bad.npz", "zip?"), "matrix"), std::runtime_error);
}

TEST(MappedNpy, RowsWrittenInPlaceSurviveReopening) {
  TempDir dir;
  const auto path = dir.path() / "p.partial.npy";
  {
    MappedNpy array = MappedNpy::create(path, 4, 3);
    array.write_rows(0, sample());
    array.flush();
    EXPECT_THROW(array.write_rows(0, Matrix{1, 2, {1, 2}}), std::runtime_error);  // other width
    // Rows 3 and 4 would be needed, but the last valid row is 3. A bad position throws
    // out_of_range, a bad width runtime_error.
    EXPECT_THROW(array.write_rows(3, sample()), std::out_of_range);
  }
  MappedNpy again = MappedNpy::open(path);
  EXPECT_EQ(again.rows(), 4);
  EXPECT_EQ(again.cols(), 3);
  const Matrix whole = again.to_matrix();
  // Only rows 0 and 1 were written, so just the first 2 * 3 floats are compared.
  EXPECT_EQ(std::vector<float>(whole.data.begin(), whole.data.begin() + 6), sample().data);
  EXPECT_EQ(parse_npy(testing_support::read_file(path)).rows, 4);
  // The header promises 10 * 10 floats, 400 bytes, and none follow it.
  EXPECT_THROW(MappedNpy::open(dir.write("short.npy", npy_header(10, 10))), std::runtime_error);
}

}  // namespace
}  // namespace serve::semantic_search
