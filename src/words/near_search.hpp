// A search of a sorted sequence that starts from where the last one ended, for the callers that
// ask about nearby places in turn (the replay of a phase, the cut points of a tile program).
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace vantor::exchange::detail {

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

}  // namespace vantor::exchange::detail
