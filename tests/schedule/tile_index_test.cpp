// Guards the cut points that the fast phase search keeps per tile: after any sequence of
// changes, taken over partly from the old program (also with the word parity flipped), they
// must be exactly those of a whole emission of the tile's schedule from its start.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <random>
#include <vector>

#include "schedule/tile_index.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/topology.hpp"

namespace vantor::exchange::detail {
namespace {

const Topology& kelvo() {
  static const Topology topology = Topology::kelvo();
  return topology;
}

// The cut points of a whole emission of `index`'s schedule up to `horizon`.
std::vector<EmissionCheckpoint> fresh_cut_points(const TileIndex& index, std::uint32_t horizon) {
  std::vector<EmissionCheckpoint> cuts;
  const auto emitted = emit_from_checkpoint(EmissionCheckpoint{}, index.events(),
                                            MessageSequence(index.messages()), horizon, cuts);
  RC_ASSERT(emitted.has_value());
  return cuts;
}

// Random sends and receives (ordinary and paired, short and long) placed on one tile at their
// earliest offsets, from a requested cycle that often lies inside the program, so that changes
// land in the middle of it.
RC_GTEST_PROP(TileIndex, CutPointsMatchAWholeEmission, ()) {
  TileProgramSchedule schedule;
  TileIndex index;
  std::uint32_t next_address = 0x60000;
  const auto steps = *rc::gen::inRange(1, 60);
  for (int step = 0; step < steps; ++step) {
    const auto source = *rc::gen::inRange<std::uint16_t>(1, 1400);
    const auto words = *rc::gen::inRange<std::uint32_t>(1, 200);
    const auto requested =
        *rc::gen::inRange<std::uint32_t>(0, std::max<std::uint32_t>(1, schedule.event_cycles()));
    const bool paired = *rc::gen::inRange(0, 4) == 0;
    const bool send = *rc::gen::inRange(0, 2) == 0;
    const std::vector<std::uint16_t> receivers{static_cast<std::uint16_t>(source < 700 ? 1402 : 2),
                                               static_cast<std::uint16_t>(source < 700 ? 1403 : 3)};
    auto plan = paired ? kelvo().paired_multicast(source & ~1u, receivers, std::max(words, 64u))
                       : kelvo().multicast(source, {receivers.data(), 1}, words, 0);
    RC_PRE(plan.has_value());
    RC_ASSERT(patch_sender_address(plan->sender, 0x40000).has_value());
    const std::uint32_t received = paired ? std::max(words, 64u) : words;
    RC_ASSERT(patch_receiver_address(plan->receivers[0], next_address).has_value());

    Result<TileChange> change = fail(ExchangeError::Schedule("none"));
    std::uint32_t offset = 0;
    if (send) {
      const auto found = index.earliest_sender_offset(plan->sender, requested);
      if (!found) {
        continue;
      }
      offset = *found;
      change = index.sender_change(schedule, plan->sender, offset);
    } else {
      const auto found =
          index.earliest_receiver_offset(schedule, plan->receivers[0], received, requested);
      if (!found) {
        continue;
      }
      offset = *found;
      change = index.receiver_change(schedule, plan->receivers[0], offset, received);
    }
    if (!change) {
      continue;
    }
    TrialBuild build;
    if (!index.trial_build(*change, build)) {
      continue;
    }
    if (send) {
      RC_ASSERT(schedule.append_sender_at(plan->sender, offset).has_value());
    } else {
      RC_ASSERT(schedule.append_receiver_at(plan->receivers[0], offset, received).has_value());
      next_address += (paired ? 8 : 4) * received;
    }
    index.commit(build);
    RC_ASSERT(index.checkpoints() == fresh_cut_points(index, schedule.event_cycles()));
  }
}

// Hundreds of sends of mixed lengths on one tile, many placed from a cycle inside the program so
// that they fill gaps between earlier ones: after every placement, the index's sender search
// finds the offset the schedule's own search finds, for short and long sends asked from anywhere
// (the index jumps over blocks of messages packed too closely for the send to fit between them).
TEST(TileIndex, SenderSearchFindsTheFirstGapThatFitsPastManyMessages) {
  TileProgramSchedule schedule;
  TileIndex index;
  std::mt19937_64 random(7);
  auto below = [&](std::uint32_t bound) { return static_cast<std::uint32_t>(random() % bound); };
  auto send_of = [&](std::uint32_t words) {
    auto plan = kelvo().multicast(5, std::vector<std::uint16_t>{9}, words, 0);
    EXPECT_TRUE(plan && patch_sender_address(plan->sender, 0x40000));
    return plan->sender;
  };
  for (int step = 0; step < 400; ++step) {
    const Row row = send_of(1 + below(step % 7 == 0 ? 400 : 40));
    const std::uint32_t requested = below(std::max<std::uint32_t>(1, schedule.event_cycles()));
    const auto found = index.earliest_sender_offset(row, requested);
    ASSERT_EQ(found, schedule.earliest_sender_offset(row, requested)) << step;
    ASSERT_TRUE(found);
    auto change = index.sender_change(schedule, row, *found);
    ASSERT_TRUE(change);
    TrialBuild build;
    ASSERT_TRUE(index.trial_build(*change, build));
    ASSERT_TRUE(schedule.append_sender_at(row, *found));
    index.commit(build);
    for (int probe = 0; probe < 4; ++probe) {
      const Row other = send_of(1 + below(probe % 2 == 0 ? 24 : 300));
      const std::uint32_t from = below(schedule.event_cycles() + 1);
      ASSERT_EQ(index.earliest_sender_offset(other, from),
                schedule.earliest_sender_offset(other, from))
          << step << " " << probe;
    }
  }
  EXPECT_GT(index.messages().size(), 200u);
}

}  // namespace
}  // namespace vantor::exchange::detail
