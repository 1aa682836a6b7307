// The cut points of a tile's program, kept so that a change costs what it touches: a change moves
// every cut point after it, and that move is left pending on the tail, to be folded in only
// where a later change lands (for a phase placed in order, next to the last one).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantor::exchange::detail {

// The state of the program emission at a cut point between two steps of the build: after a
// receive control that stands alone on its cycle, before a message, or after a message. The
// words emitted before the cut depend only on schedule contents at cycles below `first_free`.
struct EmissionCheckpoint {
  std::uint64_t first_free = 0;
  std::uint32_t event_index = 0;    // first event (in cycle order) not yet emitted
  std::uint32_t message_index = 0;  // first message (in start order) not yet emitted
  std::uint32_t counter = 0;        // cycle at which the next word issues
  bool odd_words = false;           // the program so far has an odd number of words
  bool at_message = false;          // the gap before message `message_index` is emitted
  // The step that ends at this cut emits the same words whatever the parity before it: no two
  // of its events share a cycle, and only a same-cycle pair looks at the word parity.
  bool parity_free = false;
  friend bool operator==(const EmissionCheckpoint&, const EmissionCheckpoint&) = default;
};

// A cut point as the cut points keep it: the same fields in 20 bytes rather than 24. Its first
// free cycle, one past a 32-bit cycle at most, takes 33 bits.
struct StoredCut {
  std::uint32_t first_free_low = 0;
  std::uint32_t event_index = 0;
  std::uint32_t message_index = 0;
  std::uint32_t counter = 0;
  std::uint8_t bits = 0;  // bit 0: first_free's bit 32; then odd_words, at_message, parity_free

  static constexpr std::uint8_t HIGH = 1, ODD = 2, AT_MESSAGE = 4, PARITY_FREE = 8;

  StoredCut() = default;
  // The stored form of `cut` (whose first free cycle is below 2^33).
  StoredCut(const EmissionCheckpoint& cut)  // NOLINT: converts where cut points are stored
      : first_free_low(static_cast<std::uint32_t>(cut.first_free)),
        event_index(cut.event_index),
        message_index(cut.message_index),
        counter(cut.counter),
        bits(static_cast<std::uint8_t>(((cut.first_free >> 32) & 1) | (cut.odd_words ? ODD : 0) |
                                       (cut.at_message ? AT_MESSAGE : 0) |
                                       (cut.parity_free ? PARITY_FREE : 0))) {}
  std::uint64_t first_free() const {
    return first_free_low | (static_cast<std::uint64_t>(bits & HIGH) << 32);
  }
  EmissionCheckpoint cut() const {
    return EmissionCheckpoint{first_free(),
                              event_index,
                              message_index,
                              counter,
                              (bits & ODD) != 0,
                              (bits & AT_MESSAGE) != 0,
                              (bits & PARITY_FREE) != 0};
  }
  friend bool operator==(const StoredCut&, const StoredCut&) = default;
};

// How the cut points after a change move: their event and message indices by what the change
// added less what it removed, and their word parity flipped or kept. Nothing else of a cut
// point moves (its first free cycle, counter and flags stay).
struct CutMove {
  std::int64_t events = 0;
  std::int64_t messages = 0;
  bool flip = false;

  bool none() const { return events == 0 && messages == 0 && !flip; }
  CutMove then(const CutMove& next) const {
    return {events + next.events, messages + next.messages, flip != next.flip};
  }
  EmissionCheckpoint applied(EmissionCheckpoint cut) const {
    cut.event_index = static_cast<std::uint32_t>(cut.event_index + events);
    cut.message_index = static_cast<std::uint32_t>(cut.message_index + messages);
    cut.odd_words = cut.odd_words != flip;
    return cut;
  }
  StoredCut applied(StoredCut cut) const {
    cut.event_index = static_cast<std::uint32_t>(cut.event_index + events);
    cut.message_index = static_cast<std::uint32_t>(cut.message_index + messages);
    cut.bits = static_cast<std::uint8_t>(cut.bits ^ (flip ? StoredCut::ODD : 0));
    return cut;
  }
};

// How positions after a change move: by the elements it added less those it removed.
struct PositionMove {
  std::int64_t by = 0;

  bool none() const { return by == 0; }
  PositionMove then(const PositionMove& next) const { return {by + next.by}; }
  std::uint32_t applied(std::uint32_t position) const {
    return static_cast<std::uint32_t>(position + by);
  }
};

// A sequence whose elements from some index on stand moved by one pending move. Replacing a
// range and moving everything after it folds the pending move into the elements between the
// range and where the pending move starts (or into the tail, when that is shorter), never more.
template <class T, class Move>
class MovedTail {
 public:
  std::size_t size() const { return items_.size(); }
  // Element i (below size()) where it stands.
  T operator[](std::size_t i) const { return i < from_ ? items_[i] : move_.applied(items_[i]); }
  // Element i as stored: the same as where it stands in every field that no move changes.
  const T& stored(std::size_t i) const { return items_[i]; }
  std::span<const T> stored() const { return items_; }
  // Where the pending move starts: the end of the last range replaced (size() when nothing is
  // pending).
  std::size_t moved_from() const { return from_; }

  // The first index whose element (where it stands) is not `below` (elements that are come
  // first).
  template <class Below>
  std::size_t partition_point(Below below) const {
    std::size_t lo = 0;
    std::size_t hi = items_.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (below((*this)[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // Replaces elements [first, last) with `with` (given where they stand, as T or what converts
  // to it) and moves every element from `last` on by `move`.
  template <class In>
  void replace(std::size_t first, std::size_t last, std::span<const In> with, const Move& move) {
    std::size_t from = move_.none() ? last : from_;
    if (from < first) {
      settle(from, first, move_);
      from = last;
    } else if (from <= last) {
      from = last;
    } else if (from - last <= items_.size() - from) {
      settle(last, from, move);  // between the range and the pending move: only `move`
    } else {
      settle(from, items_.size(), move_);
      move_ = Move{};
      from = last;
    }
    const std::size_t replaced = last - first;
    const std::size_t kept = std::min(replaced, with.size());
    const auto at = items_.begin() + static_cast<std::ptrdiff_t>(first);
    std::copy_n(with.begin(), kept, at);
    if (kept < replaced) {
      items_.erase(at + static_cast<std::ptrdiff_t>(kept),
                   at + static_cast<std::ptrdiff_t>(replaced));
    } else {
      items_.insert(at + static_cast<std::ptrdiff_t>(replaced),
                    with.begin() + static_cast<std::ptrdiff_t>(kept), with.end());
    }
    from_ = from - replaced + with.size();
    move_ = move_.then(move);
    if (from_ >= items_.size() || move_.none()) {
      from_ = items_.size();
      move_ = Move{};
    }
  }

  // Every element where it stands.
  std::vector<T> all() const {
    std::vector<T> out(items_.begin(), items_.end());
    for (std::size_t i = from_; i < out.size(); ++i) {
      out[i] = move_.applied(out[i]);
    }
    return out;
  }

 private:
  void settle(std::size_t first, std::size_t last, const Move& move) {
    for (std::size_t i = first; i < last; ++i) {
      items_[i] = move.applied(items_[i]);
    }
  }

  std::vector<T> items_;
  std::size_t from_ = 0;  // items_ from here on stand moved by move_
  Move move_{};
};

// The cut points of one tile's program, first_free ascending.
class CutPoints {
 public:
  std::size_t size() const { return cuts_.size(); }
  // Cut point i (below size()) where it stands.
  EmissionCheckpoint operator[](std::size_t i) const { return cuts_[i].cut(); }
  // The first free cycle of cut point i, which no change moves.
  std::uint64_t first_free(std::size_t i) const { return cuts_.stored(i).first_free(); }
  // The number of cut points whose first free cycle is at most `cycle`, searched from where the
  // last change ended.
  std::size_t count_through(std::uint64_t cycle) const;
  // The first cut point from index `i` on whose step has two events on one cycle (that is not
  // parity_free), or size() when there is none.
  std::size_t next_shared_cycle(std::size_t i) const;

  // Replaces cut points [first, last) with `with` (where they stand) and moves every cut point
  // from `last` on by `move`.
  void replace(std::size_t first, std::size_t last, std::span<const EmissionCheckpoint> with,
               const CutMove& move);

  // Every cut point where it stands.
  std::vector<EmissionCheckpoint> all() const;

 private:
  MovedTail<StoredCut, CutMove> cuts_;
  // The indices of the cut points that are not parity_free, ascending.
  MovedTail<std::uint32_t, PositionMove> shared_;
};

}  // namespace vantor::exchange::detail
