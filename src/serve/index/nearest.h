// Nearest-name search: the Ratcliff/Obershelp similarity ratio on code
// points and the close-match selection over a candidate list, computed
// exactly as Python's difflib (SequenceMatcher.ratio, get_close_matches with
// its defaults, including the popular-character rule for queries of 200 or
// more code points).
//
//   CandidateList names;
//   names.add("IZurazaDocument2D"); names.add("IZurazaDocument3D");
//   close_matches("IZurazaDocument", names, 5, 0.5)
//       -> {"IZurazaDocument3D", "IZurazaDocument2D"}   (both 30/32; ties: greater text first)
//
// Comparison is case-sensitive. A CandidateList is immutable once built and
// may be read from any number of threads; a SequenceMatcher holds scratch
// space and belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace serve::verify {

// A text whose every byte is below 0x80: its bytes are its code points.
struct AsciiText {
  std::string_view bytes;
  std::size_t size() const { return bytes.size(); }
  char32_t operator[](std::size_t i) const { return static_cast<unsigned char>(bytes[i]); }
};

// Candidate names with their code points, decoded once when added and kept
// side by side for the scan (a name all in ASCII is its own code points).
class CandidateList {
 public:
  CandidateList() = default;
  // The names in order, held at their exact size.
  explicit CandidateList(std::span<const std::string_view> names);
  void add(std::string_view name);
  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view name(std::size_t i) const {
    return std::string_view(bytes_).substr(spans_[i].start, spans_[i].length);
  }
  // True when the name is all ASCII: ascii_text(i) holds it, code_points(i) is empty.
  bool is_ascii(std::size_t i) const { return spans_[i].point_count == 0; }
  AsciiText ascii_text(std::size_t i) const { return is_ascii(i) ? AsciiText{name(i)} : AsciiText{}; }
  std::u32string_view code_points(std::size_t i) const {
    return std::u32string_view(points_.data() + spans_[i].point_start, spans_[i].point_count);
  }

 private:
  struct Span {
    std::uint32_t start, length;            // into bytes_
    std::uint32_t point_start, point_count;  // into points_, none for a name all in ASCII
  };
  std::vector<Span> spans_;
  std::string bytes_;             // the names, one after another
  std::vector<char32_t> points_;  // the code points of the names not all in ASCII
};

// difflib.SequenceMatcher with the query as its second sequence (the one it
// indexes) and each candidate as its first. The query is prepared once; the
// ratios of many candidates then cost no allocation beyond scratch growth.
class SequenceMatcher {
 public:
  explicit SequenceMatcher(std::u32string_view query);

  // Upper bounds of ratio(): from the lengths, then from shared characters.
  double real_quick_ratio(std::size_t candidate_length) const;
  double quick_ratio(std::u32string_view candidate);
  double quick_ratio(AsciiText candidate);
  // 2*M/T: M matched characters, T the sum of both lengths; 1.0 when T is 0.
  double ratio(std::u32string_view candidate);
  double ratio(AsciiText candidate);

 private:
  struct Cell {
    std::uint64_t row = 0;
    std::size_t length = 0;
  };
  struct Block {
    std::size_t a_low, a_high, b_low, b_high;
  };

  int slot_of(char32_t cp) const;
  template <class Text>
  double quick_ratio_of(Text candidate);
  template <class Text>
  double ratio_of(Text candidate);
  template <class Text>
  std::size_t matching_characters(Text candidate);
  // Longest match of candidate[a_low:a_high] and query[b_low:b_high]; returns
  // its length and sets its start positions.
  template <class Text>
  std::size_t longest_match(Text a, const Block& range, std::size_t& best_i, std::size_t& best_j);

  std::u32string query_;
  int ascii_slots_[128];
  std::vector<std::pair<char32_t, int>> other_slots_;  // sorted by code point
  std::vector<int> counts_;                             // occurrences per slot
  std::vector<std::size_t> position_starts_;            // per slot, into positions_
  std::vector<std::size_t> positions_;                  // query positions usable to start a run

  // Scratch, reused across candidates.
  std::vector<int> available_;
  std::vector<int> candidate_slots_;
  std::vector<Cell> previous_row_, current_row_;
  std::vector<Block> pending_;
  std::uint64_t row_counter_ = 0;
};

// The similarity ratio of `candidate` against `query` (UTF-8 texts).
double similarity_ratio(std::string_view candidate, std::string_view query);

// Up to `n` candidates whose ratio against `query` is at least `cutoff`,
// best first; equal ratios put the greater text (code-point order) first.
// Throws std::invalid_argument when n is 0 or cutoff lies outside [0, 1].
std::vector<std::string> close_matches(std::string_view query, const CandidateList& candidates, std::size_t n,
                                       double cutoff);

}  // namespace serve::verify
