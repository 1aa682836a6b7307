// Guards the search that starts from the last answer (the replay's, the cut points'): for every
// split of every short list and every hint (inside, at or past the end) it must give
// std::partition_point's answer, asking about a number of items that grows with the distance
// from the hint only.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "words/near_search.hpp"

namespace vantor::exchange::detail {
namespace {

TEST(PartitionPointNear, MatchesPartitionPointFromEveryHint) {
  for (std::size_t size = 0; size <= 70; ++size) {
    std::vector<std::size_t> items(size);
    for (std::size_t k = 0; k < size; ++k) {
      items[k] = k;
    }
    for (std::size_t split = 0; split <= size; ++split) {
      for (std::size_t hint = 0; hint <= size + 2; ++hint) {
        std::size_t asked = 0;
        const std::size_t found =
            partition_point_near(std::span<const std::size_t>(items), hint, [&](std::size_t item) {
              ++asked;
              return item < split;
            });
        ASSERT_EQ(found, split) << "size " << size << ", hint " << hint;
        const std::size_t distance = std::min(hint, size) > split ? std::min(hint, size) - split
                                                                  : split - std::min(hint, size);
        EXPECT_LE(asked, 2 * std::bit_width(distance) + 4)
            << "size " << size << ", split " << split << ", hint " << hint;
      }
    }
  }
}

}  // namespace
}  // namespace vantor::exchange::detail
