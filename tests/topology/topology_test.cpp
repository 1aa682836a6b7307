// Guards the logical-to-physical numbering, tile pairing and the transfer size limit: a wrong
// entry sends data to the wrong tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vantor/exchange/topology.hpp"

namespace vantor::exchange {
namespace {

// Checks three routes to the same number: the free function, the checked member lookup and the raw
// table. A change to one that leaves the others behind fails here.
TEST(Topology, KelvoNumberingExamples) {
  const auto kelvo = Topology::kelvo();
  ASSERT_EQ(kelvo.tile_count(), 1472u);
  const struct {
    std::uint16_t logical;
    std::uint16_t physical;
  } cases[] = {{0, 0},     {1, 2},    {46, 1409}, {47, 1411},
               {100, 260}, {736, 32}, {1286, 53}, {1471, 63}};
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo_logical_to_physical(c.logical), c.physical) << c.logical;
    EXPECT_EQ(kelvo.physical(c.logical), c.physical) << c.logical;
    EXPECT_EQ(kelvo.logical_to_physical()[c.logical], c.physical) << c.logical;
  }
}

// All counts equal to one over 1472 slots means exactly 1472 entries, with no physical tile
// repeated or skipped.
TEST(Topology, KelvoIsAPermutationWithEveryRowFull) {
  const auto kelvo = Topology::kelvo();
  std::vector<int> seen(1472, 0);
  for (const std::uint16_t p : kelvo.logical_to_physical()) {
    // The range check must stop the test before the next line, since a larger entry would index
    // past the end of seen.
    ASSERT_LT(p, 1472);
    ++seen[p];
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

// 1472 is the first number past the table and 65535 the largest a 16-bit tile can hold. The error
// carries the logical number asked for.
TEST(Topology, LookupsOutsideTheTopologyFail) {
  const auto kelvo = Topology::kelvo();
  EXPECT_EQ(kelvo.physical(1472), fail(ExchangeError::Tile(1472)));
  EXPECT_EQ(kelvo.physical(65535), fail(ExchangeError::Tile(65535)));
  EXPECT_EQ(kelvo.paired_logical(1472), fail(ExchangeError::Tile(1472)));
  const Topology empty({});
  EXPECT_EQ(empty.tile_count(), 0u);
  EXPECT_EQ(empty.physical(0), fail(ExchangeError::Tile(0)));
  EXPECT_EQ(empty.paired_logical(0), fail(ExchangeError::Tile(0)));
}

// Logical partners differ in bit 0 and their physical tiles in bit 1. For example 46 and 47 sit at
// 1409 and 1411, and 1409 ^ 2 = 1411.
TEST(Topology, KelvoPairsAreLogicalXorOneAndAnInvolution) {
  const auto kelvo = Topology::kelvo();
  EXPECT_EQ(kelvo.paired_logical(46), 47);
  EXPECT_EQ(kelvo.paired_logical(47), 46);
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    const auto pair = kelvo.paired_logical(logical);
    ASSERT_TRUE(pair.has_value()) << logical;
    ASSERT_EQ(*pair, logical ^ 1) << logical;
    ASSERT_EQ(kelvo.paired_logical(*pair), logical) << logical;
    ASSERT_EQ(*kelvo.physical(*pair), *kelvo.physical(logical) ^ 2) << logical;
  }
}

// With repeated physical numbers pairing is no longer symmetric: tile 3 pairs with 0, but 0 pairs
// with 1. A tile without a partner and a tile outside the table give the same error.
TEST(Topology, CustomPairingFindsTheLowestPartnerOrFails) {
  // Physical 5 appears twice; 9 has no partner (11 is absent).
  const Topology topology({7, 5, 9, 5, 3});
  EXPECT_EQ(topology.paired_logical(0), 1);  // 7 ^ 2 = 5: the lowest logical tile at 5
  EXPECT_EQ(topology.paired_logical(1), 0);
  EXPECT_EQ(topology.paired_logical(3), 0);
  EXPECT_EQ(topology.paired_logical(4), fail(ExchangeError::Tile(4)));  // 3 ^ 2 = 1 is absent
  EXPECT_EQ(topology.paired_logical(2), fail(ExchangeError::Tile(2)));
  EXPECT_EQ(topology.paired_logical(5), fail(ExchangeError::Tile(5)));
}

TEST(Topology, PairsBeyondSixteenBitLogicalNumbersAreUnreachable) {
  // Tile 0 (physical 0) has its only partner (physical 2) at logical 65536.
  std::vector<std::uint16_t> table(65537, 100);
  table[0] = 0;
  table[65536] = 2;
  const Topology topology(std::move(table));
  EXPECT_EQ(topology.tile_count(), 65537u);
  EXPECT_EQ(topology.paired_logical(0), fail(ExchangeError::Tile(0)));
}

// The accepted range is 1 to 4148 inclusive, tested on both sides of each end. A refused count
// comes back unchanged in the error.
TEST(Topology, CountLimits) {
  const struct {
    std::uint32_t count;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {64, true}, {4148, true}, {4149, false}, {0xffffffff, false}};
  for (const auto& c : cases) {
    const auto result = validate_count(c.count);
    if (c.accepted) {
      EXPECT_TRUE(result.has_value()) << c.count;
    } else {
      EXPECT_EQ(result, fail(ExchangeError::Count(c.count))) << c.count;
    }
  }
}

}  // namespace
}  // namespace vantor::exchange
