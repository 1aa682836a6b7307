// The rule that keeps receive buffers apart, shared by the phase checks and the replay.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

namespace vantor::exchange::detail {

// Whether any two of one tile's receive buffers, [start, end) each and none empty, overlap;
// sorts them by start. Sorted so, a buffer that overlaps a later one overlaps the next one too,
// so neighbours are all that is compared.
inline bool receive_buffers_overlap(std::span<std::pair<std::uint64_t, std::uint64_t>> buffers) {
  std::sort(buffers.begin(), buffers.end());
  return std::adjacent_find(buffers.begin(), buffers.end(), [](const auto& a, const auto& b) {
           return a.second > b.first;
         }) != buffers.end();
}

}  // namespace vantor::exchange::detail
