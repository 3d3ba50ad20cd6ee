// Float matrices in the published NPY format, the NPZ archive that holds one
// of them under a key, and an NPY file memory-mapped for filling in place.
//
//   write_npz(path, "matrix", m);               // deflate-compressed zip entry "matrix.npy"
//   Matrix back = read_npz(path, "matrix");     // <f4 and <f8 arrays read as floats
//   MappedNpy part = MappedNpy::create(p, 1000, 384);
//   part.write_rows(0, chunk);  part.flush();   // rows reach the disk
//
// Only two-dimensional little-endian float arrays in C order are read or
// written. Malformed files throw std::runtime_error; I/O failures throw
// std::system_error. A Matrix is a plain value; a MappedNpy has one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace serve::semantic_search {

namespace fs = std::filesystem;

struct Matrix {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<float> data;  // row-major, rows * cols values

  const float* row(std::int64_t i) const { return data.data() + i * cols; }
  std::size_t bytes() const { return data.size() * sizeof(float); }
};

// The version 1.0 header of a (rows, cols) <f4 array, padded to 64 bytes.
std::string npy_header(std::int64_t rows, std::int64_t cols);
// Header and data of a whole array file.
std::string npy_bytes(const Matrix& matrix);
// The array of an NPY file's bytes.
Matrix parse_npy(std::string_view bytes);

void write_npz(const fs::path& path, const std::string& key, const Matrix& matrix);
Matrix read_npz(const fs::path& path, const std::string& key);

class MappedNpy {
 public:
  // A new (rows, cols) <f4 file, replacing one of that name; rows unfilled.
  static MappedNpy create(const fs::path& path, std::int64_t rows, std::int64_t cols);
  // An existing <f4 two-dimensional file, for update in place.
  static MappedNpy open(const fs::path& path);
  MappedNpy(MappedNpy&& other) noexcept;
  MappedNpy& operator=(MappedNpy&& other) noexcept;
  MappedNpy(const MappedNpy&) = delete;
  MappedNpy& operator=(const MappedNpy&) = delete;
  ~MappedNpy();

  std::int64_t rows() const { return rows_; }
  std::int64_t cols() const { return cols_; }
  // Copies `chunk` (same column count) into rows first.. of the mapping.
  void write_rows(std::int64_t first, const Matrix& chunk);
  void copy_rows(std::int64_t first, const float* values, std::int64_t count);
  // Writes the mapping to disk (msync) before returning.
  void flush();
  Matrix to_matrix() const;

 private:
  MappedNpy() = default;
  void map(int fd, std::size_t size, std::size_t data_offset);
  void release() noexcept;

  void* base_ = nullptr;
  std::size_t size_ = 0;
  float* data_ = nullptr;
  std::int64_t rows_ = 0;
  std::int64_t cols_ = 0;
};

}  // namespace serve::semantic_search
