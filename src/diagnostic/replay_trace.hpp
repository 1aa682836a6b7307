// What one tile program does on the fabric, read from its words: its runs of sent items and the
// cycles at which its incoming mux, pointer and format change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantor/exchange/replay.hpp"

namespace vantor::exchange::replay_detail {

// A run of items leaving a tile: item k leaves at `cycle` + k from `address` + k * `unit`.
struct SendRun {
  std::int64_t cycle = 0;
  std::uint32_t items = 0;
  std::uint64_t address = 0;  // byte address of the first item
  std::uint8_t control = 0;   // the send control
  std::uint8_t unit = 4;      // bytes per item: 8 when the control's bit 2 is set
};

// A control value taking effect at `cycle`.
struct ControlChange {
  std::int64_t cycle = 0;
  std::uint32_t value = 0;
};

// Everything of one tile program that the fabric sees, each list in cycle order.
struct TileTrace {
  std::vector<SendRun> sends;
  std::vector<ControlChange> mux;      // XPIC values (paired flag above the mux value)
  std::vector<ControlChange> pointer;  // byte addresses
  std::vector<ControlChange> format;   // format values
  std::int64_t horizon = 0;            // the cycle of the return, or where the words run out
  bool returns = false;                // the last word is the return
};

// The trace of `words` run by logical tile `tile` from cycle 0; words it cannot place become
// UnplaceableWord anomalies appended to `anomalies`. Consecutive sends that continue one another
// (next cycle, next address, same control) form one run.
TileTrace trace_program(std::uint16_t tile, std::span<const std::uint32_t> words,
                        std::vector<ReplayAnomaly>& anomalies);

// The index of the last change with cycle <= `cycle` in `changes`, or -1 when there is none.
std::ptrdiff_t change_in_force(std::span<const ControlChange> changes, std::int64_t cycle);

// std::partition_point of `below` over `items` (those it holds for come first), as an index,
// searched outwards from `hint` (any index; the last answer for the same items is a good one)
// in steps that double: the cost grows with the distance from the hint, not with the items.
template <class T, class Below>
std::size_t partition_point_near(std::span<const T> items, std::size_t hint, Below below) {
  const std::size_t size = items.size();
  const auto search = [&](std::size_t lo, std::size_t hi) {
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(lo);
    const auto last = items.begin() + static_cast<std::ptrdiff_t>(hi);
    return static_cast<std::size_t>(std::partition_point(first, last, below) - items.begin());
  };
  hint = std::min(hint, size);
  if (hint < size && below(items[hint])) {
    // Past the hint: [lo, hi) holds the answer once items[hi] is not below (or hi is the end).
    std::size_t lo = hint + 1;
    for (std::size_t step = 1;; step *= 2) {
      const std::size_t hi = std::min(size, lo + step);
      if (hi == size || !below(items[hi])) {
        return search(lo, hi);
      }
      lo = hi + 1;
    }
  }
  // At or before the hint: items[hi] is not below (or hi is the end), so the answer is at most hi.
  std::size_t hi = hint;
  for (std::size_t step = 1; hi > 0; step *= 2) {
    const std::size_t lo = hi > step ? hi - step : 0;
    if (below(items[lo])) {
      return search(lo + 1, hi);
    }
    hi = lo;
  }
  return 0;
}

}  // namespace vantor::exchange::replay_detail
