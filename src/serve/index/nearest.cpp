/*
 * Scores names against a query by the characters they share in matching runs and picks the
 * closest. A matcher indexes the query once by character; each candidate then passes two cheap
 * upper bounds before the full ratio, which repeatedly finds the longest common run and splits the
 * rest around it. The candidate list keeps its names in flat buffers, and the selection loop feeds
 * them to the matcher as ASCII bytes or as code points. The matcher's scratch rows and counters
 * carry over between candidates, so its calls must not overlap.
 */
#include "serve/index/nearest.h"

#include "brevane/text/unicode.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace serve::verify {
namespace {

// Two empty texts count as equal, which also avoids a division by zero. With 15 matches and a
// summed length of 32 the result is 30/32 = 0.9375.
double calculate_ratio(std::size_t matches, std::size_t length) {
  return length ? 2.0 * static_cast<double>(matches) / static_cast<double>(length) : 1.0;
}

// Queries this long treat very frequent characters as unfit to start a run.
constexpr std::size_t AUTOJUNK_MIN_LENGTH = 200;

}  // namespace

CandidateList::CandidateList(std::span<const std::string_view> names) {
  spans_.reserve(names.size());
  for (std::string_view name : names) add(name);
  bytes_.shrink_to_fit();
  points_.shrink_to_fit();
}

void CandidateList::add(std::string_view name) {
  // Offsets are 32 bits wide. The test comes before any change, so a throw leaves the list as it
  // was.
  if (bytes_.size() + name.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("candidate names exceed 4 GiB");
  Span span{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size()),
            static_cast<std::uint32_t>(points_.size()), 0};
  bytes_.append(name);
  // An ASCII name keeps point_count 0, which is what is_ascii tests; an empty name counts as ASCII
  // too.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const auto points = brevane::text::to_code_points(name);
    points_.insert(points_.end(), points.begin(), points.end());
    span.point_count = static_cast<std::uint32_t>(points.size());
  }
  spans_.push_back(span);
}

// Gives each distinct character a slot number in order of first appearance, then lists its
// positions by slot. For "abca" the slots are 0, 1, 2, 0 and the counts 2, 1, 1; position_starts_
// becomes 0, 2, 3, 4 and positions_ 0, 3, 1, 2.
SequenceMatcher::SequenceMatcher(std::u32string_view query) : query_(query) {
  std::fill(std::begin(ascii_slots_), std::end(ascii_slots_), -1);
  std::vector<int> query_slots;
  query_slots.reserve(query_.size());
  for (char32_t cp : query_) {
    int slot = slot_of(cp);
    if (slot < 0) {
      slot = static_cast<int>(counts_.size());
      counts_.push_back(0);
      if (cp < 128) {
        ascii_slots_[cp] = slot;
      } else {
        // Slots are never negative, so the pair with slot 0 sorts at or before the entry of this
        // code point, and the search lands on it whatever its slot.
        auto at = std::lower_bound(other_slots_.begin(), other_slots_.end(), std::make_pair(cp, 0));
        other_slots_.insert(at, {cp, slot});
      }
    }
    ++counts_[static_cast<std::size_t>(slot)];
    query_slots.push_back(slot);
  }

  // Positions per character, ascending; the popular characters of a long
  // query get none, as difflib drops them from its index.
  const std::size_t length = query_.size();
  // For a query of 200 characters this is 3, so a character that occurs 4 times or more is
  // popular.
  const int popular_above = static_cast<int>(length / 100 + 1);
  std::vector<std::size_t> usable(counts_.size());
  for (std::size_t s = 0; s < counts_.size(); ++s)
    usable[s] = (length >= AUTOJUNK_MIN_LENGTH && counts_[s] > popular_above) ? 0 : static_cast<std::size_t>(counts_[s]);
  position_starts_.assign(counts_.size() + 1, 0);
  for (std::size_t s = 0; s < counts_.size(); ++s) position_starts_[s + 1] = position_starts_[s] + usable[s];
  positions_.resize(position_starts_.back());
  std::vector<std::size_t> fill(position_starts_.begin(), position_starts_.end() - 1);
  // Walking the query forwards leaves each slot's positions ascending, which longest_match needs
  // to stop early at the end of its block.
  for (std::size_t j = 0; j < length; ++j) {
    const auto s = static_cast<std::size_t>(query_slots[j]);
    if (usable[s]) positions_[fill[s]++] = j;
  }
  previous_row_.resize(length);
  current_row_.resize(length);
}

int SequenceMatcher::slot_of(char32_t cp) const {
  if (cp < 128) return ascii_slots_[cp];
  auto at = std::lower_bound(other_slots_.begin(), other_slots_.end(), std::make_pair(cp, 0));
  return (at != other_slots_.end() && at->first == cp) ? at->second : -1;
}

// No more characters can match than the shorter text has.
double SequenceMatcher::real_quick_ratio(std::size_t candidate_length) const {
  return calculate_ratio(std::min(candidate_length, query_.size()), candidate_length + query_.size());
}

template <class Text>
double SequenceMatcher::quick_ratio_of(Text candidate) {
  available_.assign(counts_.begin(), counts_.end());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    const int slot = slot_of(candidate[i]);
    // Each query character can be used up once, whatever its position: "aaa" against the query
    // "aab" gives 2 matches and 4/6. Popular characters are counted here too, since a run may
    // still extend over them.
    if (slot >= 0 && available_[static_cast<std::size_t>(slot)]-- > 0) ++matches;
  }
  return calculate_ratio(matches, candidate.size() + query_.size());
}

template <class Text>
double SequenceMatcher::ratio_of(Text candidate) {
  return calculate_ratio(matching_characters(candidate), candidate.size() + query_.size());
}

// Goes through the candidate row by row; the cell at j holds the length of the common run that
// ends at this candidate character and at query position j. A run grows from the cell at j - 1 in
// the row before.
template <class Text>
std::size_t SequenceMatcher::longest_match(Text a, const Block& range, std::size_t& best_i,
                                           std::size_t& best_j) {
  best_i = range.a_low;
  best_j = range.b_low;
  std::size_t best_size = 0;
  // Row numbers are unique per matcher; skipping one keeps the first row of
  // this call from reading cells left by the last row of the previous call.
  ++row_counter_;
  for (std::size_t i = range.a_low; i < range.a_high; ++i) {
    const std::uint64_t row = ++row_counter_;
    const int slot = candidate_slots_[i];
    if (slot >= 0) {
      const auto s = static_cast<std::size_t>(slot);
      for (std::size_t p = position_starts_[s]; p < position_starts_[s + 1]; ++p) {
        const std::size_t j = positions_[p];
        if (j < range.b_low) continue;
        if (j >= range.b_high) break;
        std::size_t k = 1;
        // A cell counts only if its tag is the row just before, so the rows never need clearing. A
        // candidate character without a slot still uses up a row number, which breaks any run
        // across it.
        if (j > 0 && previous_row_[j - 1].row == row - 1) k += previous_row_[j - 1].length;
        current_row_[j] = {row, k};
        // Strictly greater, so among equal runs the one found first wins: earliest in the
        // candidate, then in the query.
        if (k > best_size) {
          best_i = i + 1 - k;
          best_j = j + 1 - k;
          best_size = k;
        }
      }
    }
    std::swap(previous_row_, current_row_);
  }
  // Popular characters start no run, but may extend one.
  while (best_i > range.a_low && best_j > range.b_low && a[best_i - 1] == query_[best_j - 1]) {
    --best_i;
    --best_j;
    ++best_size;
  }
  // This also runs when no run was found: from the starts of both ranges it can still match
  // popular characters.
  while (best_i + best_size < range.a_high && best_j + best_size < range.b_high &&
         a[best_i + best_size] == query_[best_j + best_size])
    ++best_size;
  return best_size;
}

// Sums the matched runs with an explicit stack in place of recursion. The order in which blocks
// are taken does not change the sum, as each depends only on its own ranges.
template <class Text>
std::size_t SequenceMatcher::matching_characters(Text a) {
  candidate_slots_.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) candidate_slots_[i] = slot_of(a[i]);
  std::size_t matches = 0;
  pending_.clear();
  pending_.push_back({0, a.size(), 0, query_.size()});
  while (!pending_.empty()) {
    const Block range = pending_.back();
    pending_.pop_back();
    std::size_t i = 0, j = 0;
    const std::size_t k = longest_match(a, range, i, j);
    if (k == 0) continue;
    matches += k;
    // What lies before the run in both texts, then what lies after it, is searched separately; a
    // side that is empty in either text cannot match and is left out.
    if (range.a_low < i && range.b_low < j) pending_.push_back({range.a_low, i, range.b_low, j});
    if (i + k < range.a_high && j + k < range.b_high) pending_.push_back({i + k, range.a_high, j + k, range.b_high});
  }
  return matches;
}

double SequenceMatcher::quick_ratio(std::u32string_view candidate) { return quick_ratio_of(candidate); }
double SequenceMatcher::quick_ratio(AsciiText candidate) { return quick_ratio_of(candidate); }
double SequenceMatcher::ratio(std::u32string_view candidate) { return ratio_of(candidate); }
double SequenceMatcher::ratio(AsciiText candidate) { return ratio_of(candidate); }

double similarity_ratio(std::string_view candidate, std::string_view query) {
  // The matcher copies the query, so the decoded temporary may end with this statement.
  SequenceMatcher matcher(brevane::text::to_code_points(query));
  return matcher.ratio(brevane::text::to_code_points(candidate));
}

std::vector<std::string> close_matches(std::string_view query, const CandidateList& candidates, std::size_t n,
                                       double cutoff) {
  if (n == 0) throw std::invalid_argument("n must be > 0");
  // Written as a negated range test so that NaN is refused as well.
  if (!(cutoff >= 0.0 && cutoff <= 1.0)) throw std::invalid_argument("cutoff must be in [0.0, 1.0]");
  SequenceMatcher matcher(brevane::text::to_code_points(query));
  struct Scored {
    double ratio;
    std::size_t index;
  };
  // Names compare by unsigned bytes, which for UTF-8 is code-point order.
  const auto better = [&](const Scored& x, const Scored& y) {
    if (x.ratio != y.ratio) return x.ratio > y.ratio;
    return candidates.name(x.index) > candidates.name(y.index);
  };
  // The best n so far, as a heap whose front is the worst of them. Once it
  // is full, a candidate whose upper bound is below that worst ratio cannot
  // enter, so its full ratio is never computed.
  std::vector<Scored> best;
  best.reserve(std::min(n, candidates.size()));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double floor = best.size() == n ? std::max(cutoff, best.front().ratio) : cutoff;
    const auto ratio = [&](auto text) {
      // -1.0 lies below every permitted cutoff, so the test after the call drops the candidate. A
      // bound equal to the floor goes on to the full ratio, because a tie may still win by name.
      if (matcher.real_quick_ratio(text.size()) < floor || matcher.quick_ratio(text) < floor) return -1.0;
      return matcher.ratio(text);
    };
    const Scored scored{candidates.is_ascii(i) ? ratio(candidates.ascii_text(i)) : ratio(candidates.code_points(i)), i};
    if (scored.ratio < cutoff) continue;
    if (best.size() < n) {
      best.push_back(scored);
      std::push_heap(best.begin(), best.end(), better);
    } else if (better(scored, best.front())) {
      // Moves the worst entry to the back, where the new one overwrites it.
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = scored;
      std::push_heap(best.begin(), best.end(), better);
    }
  }
  // Sorting by "better" puts the best match first.
  std::sort_heap(best.begin(), best.end(), better);
  std::vector<std::string> result;
  result.reserve(best.size());
  for (const auto& scored : best) result.emplace_back(candidates.name(scored.index));
  return result;
}

}  // namespace serve::verify
