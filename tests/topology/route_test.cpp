// Guards the route timing between physical tiles: a cycle off here makes a receiver listen at
// the wrong moment and corrupts the transfer silently.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "vantor/exchange/topology.hpp"

namespace vantor::exchange {
namespace {

TEST(Route, Examples) {
  const struct {
    std::uint32_t source, destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t time_to_mux;
  } cases[] = {
      {0, 53, 13, 1, -23}, {32, 260, -41, 2, 49}, {53, 63, -10, 2, -14},
      {1024, 0, 1, 1, 3},  {0, 0, 1, 1, -29},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement)
        << c.source << " -> " << c.destination;
    EXPECT_EQ(direction(c.source, c.destination), c.direction)
        << c.source << " -> " << c.destination;
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.time_to_mux)
        << c.source << " -> " << c.destination;
  }
  EXPECT_EQ(route_displacement(1, 1), -1);
  EXPECT_EQ(direction(1, 1), 2u);
  EXPECT_EQ(time_to_mux(1440, 0), 112);
  EXPECT_EQ(time_to_mux(1442, 0), 112);
}

TEST(Route, PairedTimeToMuxIsTheLaterTileOfThePair) {
  EXPECT_EQ(paired_time_to_mux(0, 53), std::max(time_to_mux(0, 53), time_to_mux(0, 55)));
  EXPECT_EQ(paired_time_to_mux(0, 2), std::max(time_to_mux(0, 0), time_to_mux(0, 2)));
  EXPECT_EQ(paired_time_to_mux(0, 2), paired_time_to_mux(0, 0));
}

// Every pair of physical tiles of the board: the time to mux lies in -78..112 and reaches 112
// only from 1440 and 1442 to 0; the displacement is never zero; the two tiles of a receiving
// pair never tie.
TEST(Route, AllPhysicalPairsStayInRange) {
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
  int maxima = 0;
  for (std::uint32_t source = 0; source < 1472; ++source) {
    for (std::uint32_t destination = 0; destination < 1472; ++destination) {
      const std::int32_t t = time_to_mux(source, destination);
      lowest = std::min(lowest, t);
      highest = std::max(highest, t);
      if (t == 112) {
        ++maxima;
        ASSERT_TRUE((source == 1440 || source == 1442) && destination == 0)
            << source << " -> " << destination;
      }
      ASSERT_NE(route_displacement(source, destination), 0) << source << " -> " << destination;
      ASSERT_NE(t, time_to_mux(source, destination ^ 2)) << source << " -> " << destination;
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
  EXPECT_EQ(maxima, 2);
}

// Physical numbers outside the board still give defined values (no overflow under UBSan) and
// depend only on bits 0..10.
RC_GTEST_PROP(Route, AnyPhysicalNumberIsDefined,
              (std::uint32_t source, std::uint32_t destination)) {
  const std::int32_t t = time_to_mux(source, destination);
  RC_ASSERT(t == time_to_mux(source & 0x7ff, destination & 0x7ff));
  const std::int32_t d = route_displacement(source, destination);
  RC_ASSERT(d != 0);
  RC_ASSERT(direction(source, destination) == (d > 0 ? 1u : 2u));
  RC_ASSERT(std::abs(t) < 1000);
}

}  // namespace
}  // namespace vantor::exchange
