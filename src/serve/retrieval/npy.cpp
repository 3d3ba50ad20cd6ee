/*
 * Reads and writes two-dimensional float arrays in three forms: a byte string, an entry of a zip
 * archive and a file mapped into memory. Reading starts in parse_header, which takes element type,
 * order, shape and data offset from the header; require_float_matrix must accept these before the
 * shape sizes a buffer or a mapping. The archive functions pass the whole array through a byte
 * string, while MappedNpy maps header and data together and points data_ past the header. A
 * mapping lives from map() to release(), and a move hands it over.
 */
#include "serve/retrieval/npy.h"

#include "brevane/runtime/shared_library.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace serve::semantic_search {
namespace {

// libzip, loaded with the first archive rather than at every start of the
// runtime.
struct ZipApi {
  brevane::runtime::SharedLibrary zip{"libzip.so.4"};
  BREVANE_LIBRARY_FUNCTION(zip, zip_close);
  BREVANE_LIBRARY_FUNCTION(zip, zip_discard);
  BREVANE_LIBRARY_FUNCTION(zip, zip_fclose);
  BREVANE_LIBRARY_FUNCTION(zip, zip_file_add);
  BREVANE_LIBRARY_FUNCTION(zip, zip_fopen);
  BREVANE_LIBRARY_FUNCTION(zip, zip_fread);
  BREVANE_LIBRARY_FUNCTION(zip, zip_open);
  BREVANE_LIBRARY_FUNCTION(zip, zip_set_file_compression);
  BREVANE_LIBRARY_FUNCTION(zip, zip_source_buffer);
  BREVANE_LIBRARY_FUNCTION(zip, zip_source_free);
  BREVANE_LIBRARY_FUNCTION(zip, zip_stat);
  BREVANE_LIBRARY_FUNCTION(zip, zip_strerror);
};

const ZipApi& libzip() { return brevane::runtime::loaded<ZipApi>(); }

constexpr std::string_view MAGIC = "\x93NUMPY";
constexpr std::size_t HEADER_ALIGN = 64;

struct Header {
  std::string descr;
  bool fortran = false;
  std::vector<std::int64_t> shape;
  // Counts from the first byte of the file, prefix included, so it can be added to the base
  // pointer as it is.
  std::size_t data_offset = 0;
};

[[noreturn]] void malformed(const std::string& why) { throw std::runtime_error("not a valid NPY array: " + why); }

// Scans the text rather than parsing the dictionary: from the quoted key to the next colon, then
// to the first quote, then to the next quote of the same kind. For "'descr': '<f4'" and the key
// descr this gives <f4.
std::string quoted_value(const std::string& dict, const std::string& key) {
  auto at = dict.find("'" + key + "'");
  if (at == std::string::npos) malformed("no " + key);
  auto colon = dict.find(':', at);
  auto open = dict.find_first_of("'\"", colon);
  if (open == std::string::npos) malformed("bad " + key);
  auto close = dict.find(dict[open], open + 1);
  if (close == std::string::npos) malformed("bad " + key);
  return dict.substr(open + 1, close - open - 1);
}

// One entry of the shape: a decimal count between blanks.
std::int64_t dimension(const std::string& part) {
  const auto first = part.find_first_not_of(' ');
  const auto last = part.find_last_not_of(' ');
  std::int64_t value = 0;
  const char* end = part.data() + last + 1;
  const auto [stop, error] = std::from_chars(part.data() + first, end, value);
  // The number must fill the entry up to its last non-blank character, so "3L" is rejected. A
  // negative count parses here and is refused by require_float_matrix.
  if (error != std::errc() || stop != end) malformed("bad shape entry '" + part + "'");
  return value;
}

Header parse_header(std::string_view bytes) {
  if (bytes.size() < 10 || bytes.substr(0, 6) != MAGIC) malformed("bad magic");
  const auto major = static_cast<unsigned char>(bytes[6]);
  std::size_t length = 0;
  std::size_t offset = 0;
  if (major == 1) {
    // Little-endian length; the casts to unsigned char keep bytes above 0x7f from being
    // sign-extended. Bytes 0x76 0x00 give 118.
    length = static_cast<unsigned char>(bytes[8]) | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
    offset = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) malformed("short header");
    // Versions 2 and 3 hold a four-byte little-endian length, folded here from the highest byte
    // down.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[8 + i]);
    offset = 12;
  } else {
    malformed("unknown version");
  }
  if (bytes.size() < offset + length) malformed("short header");
  const std::string dict(bytes.substr(offset, length));
  Header header;
  header.descr = quoted_value(dict, "descr");
  const auto fortran_at = dict.find("'fortran_order'");
  // True has to stand before the comma that ends this entry. With False the search finds no True,
  // or one further on, and the comparison fails.
  header.fortran = fortran_at != std::string::npos && dict.find("True", fortran_at) < dict.find(',', fortran_at);
  const auto shape_at = dict.find("'shape'");
  const auto open = dict.find('(', shape_at);
  const auto close = dict.find(')', open);
  if (shape_at == std::string::npos || open == std::string::npos || close == std::string::npos) malformed("no shape");
  const std::string dims = dict.substr(open + 1, close - open - 1);
  std::size_t pos = 0;
  while (pos < dims.size()) {
    const auto next = dims.find(',', pos);
    const std::string part = dims.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    // Skipping blank parts copes with the trailing comma of a one-element tuple: "5, " gives the
    // single entry 5, and "1000, 384" gives 1000 and 384.
    if (part.find_first_not_of(" ") != std::string::npos) header.shape.push_back(dimension(part));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  header.data_offset = offset + length;
  return header;
}

void require_float_matrix(const Header& header, bool allow_double) {
  if (header.fortran) malformed("Fortran order");
  if (header.shape.size() != 2 || header.shape[0] < 0 || header.shape[1] < 0) malformed("not two-dimensional");
  // A shape whose size in bytes overflows would pass the length checks and
  // describe data that is not there.
  std::int64_t bytes = 0;
  // Multiplies by 8, the wider element size, whichever type the header names. A shape of 2^31 by
  // 2^31 has 2^62 elements, which still fit, but times 8 overflows and is refused.
  if (__builtin_mul_overflow(header.shape[0], header.shape[1], &bytes) || __builtin_mul_overflow(bytes, 8, &bytes)) {
    malformed("shape too large");
  }
  if (header.descr != "<f4" && !(allow_double && header.descr == "<f8")) malformed("element type " + header.descr);
}

struct ZipCloser {
  // Discarding closes the archive without committing changes, so an exception during writing does
  // not save a half-built archive.
  void operator()(zip_t* archive) const { libzip().zip_discard(archive); }
};

// Reads errno, so call it right after the failed operation, before anything else can overwrite the
// value.
std::system_error os_error(const fs::path& path, const char* what) {
  return std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

std::string npy_header(std::int64_t rows, std::int64_t cols) {
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + "), }";
  // Magic, two version bytes, two length bytes, the dictionary and the final newline. For 1000 by
  // 384 the dictionary has 64 characters, so this is 75; 53 blanks bring the header to 128 bytes.
  // The outer modulo below adds nothing when the size is already a multiple of 64.
  const std::size_t unpadded = MAGIC.size() + 4 + dict.size() + 1;
  dict.append((HEADER_ALIGN - unpadded % HEADER_ALIGN) % HEADER_ALIGN, ' ');
  dict += '\n';
  std::string out(MAGIC);
  out += '\x01';
  // Appended as a char because a string literal holding only a NUL would append nothing.
  out += '\x00';
  out += static_cast<char>(dict.size() & 0xff);
  out += static_cast<char>(dict.size() >> 8);
  return out + dict;
}

std::string npy_bytes(const Matrix& matrix) {
  std::string out = npy_header(matrix.rows, matrix.cols);
  // Copies the floats as they lie in memory, which agrees with "<f4" on a little-endian host.
  out.append(reinterpret_cast<const char*>(matrix.data.data()), matrix.bytes());
  return out;
}

Matrix parse_npy(std::string_view bytes) {
  const Header header = parse_header(bytes);
  require_float_matrix(header, true);
  Matrix out{header.shape[0], header.shape[1], {}};
  const std::size_t count = static_cast<std::size_t>(out.rows * out.cols);
  const std::size_t width = header.descr == "<f8" ? 8 : 4;
  // Bytes after the last element are tolerated; only a shortage is an error. The product cannot
  // overflow, since require_float_matrix has already checked it with the larger width.
  if (bytes.size() < header.data_offset + count * width) malformed("short data");
  out.data.resize(count);
  const char* data = bytes.data() + header.data_offset;
  if (width == 4) {
    std::memcpy(out.data.data(), data, count * 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      double value;
      // Copied through memcpy because the data offset comes from the file and need not be aligned
      // for a double.
      std::memcpy(&value, data + i * 8, 8);
      out.data[i] = static_cast<float>(value);
    }
  }
  return out;
}

void write_npz(const fs::path& path, const std::string& key, const Matrix& matrix) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(libzip().zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) throw std::runtime_error("cannot create " + path.string());
  const std::string bytes = npy_bytes(matrix);
  // The final 0 leaves ownership of the buffer here, and libzip reads it only when the archive is
  // closed. So bytes must stay alive and unchanged until zip_close returns.
  zip_source_t* source = libzip().zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
  if (source == nullptr) throw std::runtime_error("cannot write " + path.string());
  const zip_int64_t index = libzip().zip_file_add(archive.get(), (key + ".npy").c_str(), source, ZIP_FL_OVERWRITE);
  if (index < 0) {
    // The archive takes over the source only when the add succeeds; after a failure it must be
    // freed here.
    libzip().zip_source_free(source);
    throw std::runtime_error("cannot write " + path.string());
  }
  libzip().zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  // A failed zip_close leaves the archive open, so its error text can still be read and the
  // ZipCloser then discards it.
  if (libzip().zip_close(archive.get()) != 0) throw std::runtime_error("cannot write " + path.string() + ": " + libzip().zip_strerror(archive.get()));
  // A successful zip_close has already freed the archive; without the release the ZipCloser would
  // free it again.
  archive.release();
}

Matrix read_npz(const fs::path& path, const std::string& key) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(libzip().zip_open(path.c_str(), ZIP_RDONLY, &error));
  if (!archive) throw std::runtime_error("cannot open " + path.string() + " as an NPZ archive");
  const std::string entry = key + ".npy";
  zip_stat_t stat;
  if (libzip().zip_stat(archive.get(), entry.c_str(), 0, &stat) != 0) throw std::runtime_error(path.string() + " holds no " + entry);
  zip_file_t* file = libzip().zip_fopen(archive.get(), entry.c_str(), 0);
  if (file == nullptr) throw std::runtime_error("cannot read " + entry + " of " + path.string());
  // stat.size is the uncompressed size, so one read has to deliver the whole entry; a shorter one
  // is treated as an error below.
  std::string bytes(stat.size, '\0');
  const zip_int64_t read = libzip().zip_fread(file, bytes.data(), stat.size);
  libzip().zip_fclose(file);
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) throw std::runtime_error("cannot read " + entry + " of " + path.string());
  return parse_npy(bytes);
}

MappedNpy MappedNpy::create(const fs::path& path, std::int64_t rows, std::int64_t cols) {
  const std::string header = npy_header(rows, cols);
  // A shared writable mapping needs a descriptor opened for both reading and writing.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw os_error(path, "cannot create");
  const std::size_t size = header.size() + static_cast<std::size_t>(rows * cols) * sizeof(float);
  // Extending the file to its full size must come before the mapping is used: touching a mapped
  // page beyond the end of the file raises SIGBUS. The added part reads as zeros.
  if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()) ||
      ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Built before close, which may change errno.
    auto error = os_error(path, "cannot write");
    ::close(fd);
    throw error;
  }
  MappedNpy out;
  out.rows_ = rows;
  out.cols_ = cols;
  out.map(fd, size, header.size());
  return out;
}

MappedNpy MappedNpy::open(const fs::path& path) {
  // Room for the largest version 1 header, 10 + 65535 bytes. A version 2 or 3 header that does not
  // fit ends as "short header". For a small file the resize below cuts the buffer to what was
  // read.
  std::string head(65536 + 12, '\0');
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw os_error(path, "cannot open");
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  const Header header = parse_header(head);
  // Doubles are refused here, unlike in parse_npy: the mapping exposes the file's bytes directly
  // as floats, with no step that could convert them.
  require_float_matrix(header, false);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw os_error(path, "cannot open");
  const std::size_t size = header.data_offset + static_cast<std::size_t>(header.shape[0] * header.shape[1]) * sizeof(float);
  // Mapping more than the file holds would succeed and fail only on access, so the size is checked
  // first. Surplus bytes are left unmapped.
  if (static_cast<std::uintmax_t>(size) > fs::file_size(path)) {
    ::close(fd);
    malformed("short data");
  }
  MappedNpy out;
  out.rows_ = header.shape[0];
  out.cols_ = header.shape[1];
  out.map(fd, size, header.data_offset);
  return out;
}

// Takes over fd and closes it whether or not the mapping succeeds. The mapping starts at offset 0,
// because mmap wants a page-aligned offset and the data begins behind the header.
void MappedNpy::map(int fd, std::size_t size, std::size_t data_offset) {
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved because close may overwrite the errno of mmap.
  const int saved = errno;
  ::close(fd);  // the mapping keeps the file
  if (base == MAP_FAILED) throw std::system_error(saved, std::generic_category(), "mmap");
  base_ = base;
  size_ = size;
  data_ = reinterpret_cast<float*>(static_cast<char*>(base) + data_offset);
}

// The members start out null and zero from their initialisers, so the release inside the
// assignment has nothing to unmap.
MappedNpy::MappedNpy(MappedNpy&& other) noexcept { *this = std::move(other); }

MappedNpy& MappedNpy::operator=(MappedNpy&& other) noexcept {
  if (this != &other) {
    // Unmaps the old file first, so the swaps leave the source with a null base_ and its
    // destructor does nothing.
    release();
    std::swap(base_, other.base_);
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
    std::swap(rows_, other.rows_);
    std::swap(cols_, other.cols_);
  }
  return *this;
}

MappedNpy::~MappedNpy() { release(); }

// Clearing the pointers makes a second call harmless; both move assignment and the destructor come
// through here.
void MappedNpy::release() noexcept {
  if (base_ != nullptr) ::munmap(base_, size_);
  base_ = nullptr;
  data_ = nullptr;
}

void MappedNpy::copy_rows(std::int64_t first, const float* values, std::int64_t count) {
  // In an array of 1000 rows, 10 rows from 990 fit and 11 throw. values must hold count * cols_
  // floats, which cannot be checked here.
  if (first < 0 || first + count > rows_) throw std::out_of_range("rows outside the array");
  std::memcpy(data_ + first * cols_, values, static_cast<std::size_t>(count * cols_) * sizeof(float));
}

void MappedNpy::write_rows(std::int64_t first, const Matrix& chunk) {
  // copy_rows counts in this array's columns, so a chunk of another width would be read with the
  // wrong stride.
  if (chunk.cols != cols_) {
    throw std::runtime_error("vectors of dimension " + std::to_string(chunk.cols) + " do not fit an array of dimension " +
                             std::to_string(cols_));
  }
  copy_rows(first, chunk.data.data(), chunk.rows);
}

void MappedNpy::flush() {
  if (base_ != nullptr && ::msync(base_, size_, MS_SYNC) != 0) throw std::system_error(errno, std::generic_category(), "msync");
}

Matrix MappedNpy::to_matrix() const {
  Matrix out{rows_, cols_, {}};
  out.data.assign(data_, data_ + rows_ * cols_);
  return out;
}

}  // namespace serve::semantic_search
