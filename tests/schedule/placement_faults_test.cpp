// Guards placements that would put data in the wrong place: a transfer whose word count is not
// the plan's, a receive placed on the last write of a 52-word receive, and a paired sender's
// reserved tile used while the paired row runs. Both searches must refuse or move past them
// alike, and a refused append must leave the builder unchanged.
#include <gtest/gtest.h>

#include <vector>

#include "support/plans.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/topology.hpp"

namespace vantor::exchange {
namespace {

using fixtures::kelvo;
using fixtures::Tiles;

std::unexpected<ExchangeError> schedule_error(std::string_view message) {
  return fail(ExchangeError::Schedule(message));
}

MulticastPlan multicast(std::uint16_t source, const Tiles& receivers, std::uint32_t words,
                        std::uint32_t receiver_address) {
  return fixtures::patched_multicast(source, receivers, words, 0x40000, receiver_address);
}

MulticastPlan paired(std::uint16_t source, const Tiles& receivers, std::uint32_t items) {
  return fixtures::patched_paired(source, receivers, items, 0x40000, 0x60000);
}

class BothSearches : public testing::TestWithParam<PhaseSearch> {
 protected:
  PhaseProgramBuilder builder{1472, GetParam()};

  // Places the transfer at its earliest offset from 0 and returns that offset.
  std::uint32_t place(std::uint16_t source, const Tiles& reserved, const Tiles& receivers,
                      const MulticastPlan& plan, std::uint32_t words) {
    const auto offset =
        builder.earliest_transfer_offset(source, reserved, receivers, plan, words, 0);
    EXPECT_TRUE(offset) << to_string(offset.error());
    EXPECT_TRUE(builder.append_transfer_at(source, reserved, receivers, plan, *offset, words));
    return *offset;
  }
};

INSTANTIATE_TEST_SUITE_P(PhaseSearch, BothSearches,
                         testing::Values(PhaseSearch::Reference, PhaseSearch::Fast),
                         [](const auto& info) { return std::string(to_string(info.param)); });

// Words are what the sender row sends: one word per payload cycle, for a paired plan one
// 64-bit item per payload cycle.
TEST_P(BothSearches, RefusesWordsThatDoNotMatchThePlan) {
  const MulticastPlan ordinary = multicast(0, {5}, 64, 0x60000);
  const MulticastPlan pairs = paired(0, {2, 3}, 64);
  struct Case {
    Tiles reserved;
    Tiles receivers;
    const MulticastPlan* plan;
    std::uint32_t words;
  };
  for (const Case& c : {Case{{}, {5}, &ordinary, 32}, Case{{}, {5}, &ordinary, 100},
                        Case{{1}, {2, 3}, &pairs, 128}, Case{{1}, {2, 3}, &pairs, 32}}) {
    SCOPED_TRACE(c.words);
    const auto refused = schedule_error("transfer words do not match the plan");
    const PhaseProgramBuilder before = builder;
    EXPECT_EQ(builder.earliest_transfer_offset(0, c.reserved, c.receivers, *c.plan, c.words, 0),
              refused);
    EXPECT_EQ(builder.transfer_timing_at(0, c.receivers, *c.plan, 0, c.words), refused);
    EXPECT_EQ(builder.transfer_is_encodable_at(0, c.receivers, *c.plan, 0, c.words), refused);
    EXPECT_EQ(builder.append_transfer_at(0, c.reserved, c.receivers, *c.plan, 0, c.words), refused);
    EXPECT_TRUE(builder == before);
  }
  // The row count is checked first, the source tile after the words.
  EXPECT_EQ(builder.transfer_timing_at(0, Tiles{5, 6}, ordinary, 0, 32),
            schedule_error("receiver row count"));
  EXPECT_EQ(builder.transfer_timing_at(2000, Tiles{5}, ordinary, 0, 32),
            schedule_error("transfer words do not match the plan"));
  EXPECT_EQ(builder.transfer_timing_at(2000, Tiles{5}, ordinary, 0, 64),
            fail(ExchangeError::Tile(2000)));
  // The plan's own counts are accepted.
  EXPECT_EQ(place(0, {}, {5}, ordinary, 64), 0u);
  EXPECT_TRUE(builder.earliest_transfer_offset(8, Tiles{9}, Tiles{2, 3}, paired(8, Tiles{2, 3}, 64),
                                               64, 0));
}

// A 52-word receive sets its pointer one cycle before its first write; a receive placed after
// it must not set its own pointer on that receive's last write.
TEST_P(BothSearches, AReceiveAfterAFiftyTwoWordReceiveWaitsForItsLastWrite) {
  const MulticastPlan first = multicast(0, {5}, 52, 0x60000);
  const MulticastPlan second = multicast(100, {5}, 52, 0x61000);
  EXPECT_EQ(place(0, {}, {5}, first, 52), 0u);
  const auto window = builder.transfer_timing_at(0, Tiles{5}, first, 0, 52);
  ASSERT_TRUE(window);
  // The first receive's writes: 52 cycles from one cycle after its pointer control.
  const std::uint32_t first_writes_end =
      builder.tile_states()[5].receive_stream()->pointer_end_cycles;
  const auto base = receive_row_timing(first.receivers[0], 0);
  ASSERT_TRUE(base && base->pointer_cycles);
  EXPECT_EQ(first_writes_end, *base->pointer_cycles + 53);
  // Today's placement at 52 set the second pointer on the first receive's last write (cycle
  // 108 of that one); it now waits one cycle more.
  const std::uint32_t offset = place(100, {}, {5}, second, 52);
  EXPECT_EQ(offset, 53u);
  const auto second_base = receive_row_timing(second.receivers[0], offset);
  ASSERT_TRUE(second_base && second_base->pointer_cycles);
  EXPECT_EQ(*second_base->pointer_cycles, first_writes_end);
  // At 52 the append refuses it, and changes nothing.
  PhaseProgramBuilder other(1472, GetParam());
  ASSERT_TRUE(other.append_transfer_at(0, Tiles{}, Tiles{5}, first, 0, 52));
  const PhaseProgramBuilder before = other;
  EXPECT_EQ(other.append_transfer_at(100, Tiles{}, Tiles{5}, second, 52, 52),
            fail(ExchangeError::Schedule("overlapping receive streams")));
  EXPECT_TRUE(other == before);
  EXPECT_TRUE(std::move(builder).finish());
}

// A paired sender's reserved tile stays idle while the paired row runs, also for transfers
// placed after the paired one.
TEST_P(BothSearches, AReservedTileNeitherSendsNorReceivesWhileThePairedRowRuns) {
  const MulticastPlan pairs = paired(0, {2, 3}, 200);
  EXPECT_EQ(place(0, {1}, {2, 3}, pairs, 200), 0u);
  const auto paired_timing = builder.transfer_timing_at(0, Tiles{2, 3}, pairs, 0, 200);
  ASSERT_TRUE(paired_timing);
  EXPECT_EQ(paired_timing->payload_start, 31u);
  EXPECT_EQ(builder.tile_states()[1].reservations(),
            (std::vector<TileReservation>{{0, paired_timing->sender_horizon}}));

  // 100 words from the reserved tile: placed at 0 today (sending 52..152), now after the
  // reservation's end.
  const MulticastPlan from_reserved = multicast(1, {700}, 100, 0x60000);
  {
    const PhaseProgramBuilder before = builder;
    EXPECT_EQ(builder.append_transfer_at(1, Tiles{}, Tiles{700}, from_reserved, 0, 100),
              fail(ExchangeError::Schedule("overlapping tile reservation")));
    EXPECT_TRUE(builder == before);
  }
  const std::uint32_t send_offset = place(1, {}, {700}, from_reserved, 100);
  const auto sent = builder.transfer_timing_at(1, Tiles{700}, from_reserved, send_offset, 100);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload_start, paired_timing->sender_horizon);

  // 64 words into the reserved tile: every control and write after the reservation's end.
  const MulticastPlan into_reserved = multicast(900, {1}, 64, 0x70000);
  const std::uint32_t receive_offset = place(900, {}, {1}, into_reserved, 64);
  const auto received = receive_row_timing(into_reserved.receivers[0], receive_offset);
  ASSERT_TRUE(received);
  EXPECT_GE(received->events.front().cycles, paired_timing->sender_horizon);
  const auto early = receive_row_timing(into_reserved.receivers[0], 0);
  ASSERT_TRUE(early);
  EXPECT_GE(receive_offset, paired_timing->sender_horizon - early->events.front().cycles);

  // A paired transfer may not reserve a tile that is still busy at its offset.
  PhaseProgramBuilder other(1472, GetParam());
  ASSERT_TRUE(other.append_transfer_at(1, Tiles{}, Tiles{700}, from_reserved, 0, 100));
  const PhaseProgramBuilder before = other;
  EXPECT_EQ(other.append_transfer_at(0, Tiles{1}, Tiles{2, 3}, pairs, 0, 200),
            fail(ExchangeError::Schedule("overlapping tile reservation")));
  EXPECT_TRUE(other == before);
  EXPECT_TRUE(std::move(builder).finish());
}

}  // namespace
}  // namespace vantor::exchange
