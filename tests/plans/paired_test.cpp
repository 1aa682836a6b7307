// Guards the paired 64-bit plan word for word: only the early tile of each pair may switch the
// shared mux, both tiles must set format and pointer at the right cycles, and the sender must
// mark its payload as paired.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <limits>
#include <vector>

#include "plan_support.hpp"
#include "vantor/exchange/log.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange {
namespace {

using plan_testing::ok;
using plan_testing::outcome;
using plan_testing::row_of;
using V = std::vector<std::uint16_t>;

// An early row has two words that a late row lacks: 0x64002000 selects the source on the mux and
// 0x64022640 sets it back to neutral. For 64 words the events are source at cycle 1, format start
// at 54, pointer at 56, neutral at 65 and format end at 118, then 7 cycles of DELAY before the
// return. Tile 3 has the same format and pointer cycles without the mux words.
const Row kReceiver2 = row_of({0x41800003, 0x64002000, 0x61a40001, 0x60080000, 0x64022640,
                               0x61a40000, 0x40a00006, 0x43a00000, 0});
const Row kReceiver3 =
    row_of({0x41800003, 0x61ac0001, 0x60080000, 0x61ec0000, 0x40a00006, 0x43a00000});
// Here neutral comes before format and pointer: source at cycle 1, neutral at 65, format start at
// 96, pointer at 98. The word order in an early row thus depends on the tile and the count.
const Row kReceiver47 = row_of({0x41800003, 0x64002002, 0x640fe640, 0x60f40001, 0x60080000,
                                0x61ec0000, 0x40a00006, 0x43a00000, 0});
const Row kReceiver46 =
    row_of({0x41800003, 0x62fc0001, 0x60080000, 0x61ec0000, 0x40a00006, 0x43a00000});

TEST(PairedMulticast, KelvoGoldenPlans) {
  const auto kelvo = Topology::kelvo();
  const struct {
    std::uint16_t sender;
    V receivers;
    std::uint32_t count;
    Row sender_row;
    std::vector<Row> receiver_rows;
  } cases[] = {
      {0,
       {2, 3},
       64,
       row_of({0x41800003, 0x40a0001e, 0x7fe00005, 0x43a00000}),
       {kReceiver2, kReceiver3}},
      {0,
       {3, 2},
       64,
       row_of({0x41800003, 0x40a0001e, 0x7fe00005, 0x43a00000}),
       {kReceiver3, kReceiver2}},
      {0,
       {46, 47},
       64,
       row_of({0x41800003, 0x40a00045, 0x7fe00005, 0x43a00000}),
       {kReceiver46, kReceiver47}},
  };
  // Receiver rows come back in the caller's order: {2, 3} and {3, 2} give the same two rows
  // swapped, and the same sender row.
  for (const auto& c : cases) {
    const auto plan = kelvo.paired_multicast(c.sender, c.receivers, c.count);
    ASSERT_EQ(outcome(plan), "ok");
    EXPECT_EQ(plan->sender, c.sender_row);
    EXPECT_EQ(plan->receivers, c.receiver_rows);
  }
  const V reverse = {0, 1};
  const auto from_2 = ok(kelvo.paired_multicast(2, reverse, 64));
  EXPECT_EQ(from_2.receivers[0], row_of({0x41800003, 0x64002040, 0x61940001, 0x60080000, 0x6402a640,
                                         0x61940000, 0x40a00006, 0x43a00000, 0}));
  // The first argument is the receiver, the second the sender. Early does not mean even: for
  // sender 0, tile 2 is early in its pair, but in the other pair it is tile 47.
  EXPECT_EQ(kelvo.paired_receiver_is_early(0, 2), true);
  EXPECT_EQ(kelvo.paired_receiver_is_early(1, 2), false);
  EXPECT_EQ(kelvo.paired_receiver_is_early(2, 0), true);
  EXPECT_EQ(kelvo.paired_receiver_is_early(47, 0), true);
  EXPECT_EQ(kelvo.paired_receiver_is_early(46, 0), false);
}

// One sender start has to suit both pairs. Alone, {2, 3} makes the sender wait 31 cycles and {46,
// 47} makes it wait 70, so the joint plan waits 70 and everything for the first pair moves 39
// cycles later. Tile 2 then selects its source at cycle 40 instead of 1, while the rows of 46 and
// 47 do not change.
TEST(PairedMulticast, TwoPairsShareTheLaterEpoch) {
  const auto kelvo = Topology::kelvo();
  const V receivers = {2, 3, 46, 47};
  const auto plan = ok(kelvo.paired_multicast(0, receivers, 64));
  EXPECT_EQ(plan.sender, row_of({0x41800003, 0x40a00045, 0x7fe00007, 0x43a00000}));
  EXPECT_EQ(plan.receivers[2], kReceiver46);
  EXPECT_EQ(plan.receivers[3], kReceiver47);
  const auto early = ok(receive_row_timing(plan.receivers[0], 0));
  EXPECT_EQ(early.source_cycles, 40u);
  EXPECT_EQ(early.mode, ReceiveMode::Paired64);
}

// The 100 words are split into 64 for the SEND and 36 for the SENDOFF. Neutral follows the source
// by the word count, 1 + 100 = 101, and the format end follows the format start in the same way,
// 54 + 100 = 154.
TEST(PairedMulticast, LongTransfersCarryTheControlOnEverySend) {
  const V receivers = {2, 3};
  const auto plan = ok(Topology::kelvo().paired_multicast(0, receivers, 100));
  EXPECT_EQ(plan.sender, row_of({0x41800003, 0x40a0001e, 0x7fe00005, 0x74600005, 0x43a00000}));
  const auto early = ok(receive_row_timing(plan.receivers[0], 0));
  const auto late = ok(receive_row_timing(plan.receivers[1], 0));
  EXPECT_EQ(early.neutral_cycles, 101u);
  EXPECT_EQ(early.format_end_cycles, 154u);
  EXPECT_EQ(late.format_end_cycles, 154u);
  EXPECT_FALSE(late.source_cycles.has_value());
}

TEST(PairedMulticast, PatchedPointers) {
  const V receivers = {2, 3};
  auto plan = ok(Topology::kelvo().paired_multicast(0, receivers, 64));
  for (Row& row : plan.receivers) {
    ASSERT_TRUE(patch_receiver_address(row, 0x60000).has_value());
  }
  // The pointer holds a word address, 0x60000 / 4 = 0x18000. It is word 3 in the early row and
  // word 2 in the late one, because the early row selects its source first.
  EXPECT_EQ(plan.receivers[0][3], 0x60098000u);
  EXPECT_EQ(plan.receivers[1][2], 0x60098000u);
}

// Each control word takes at least one cycle, so two events of a row cannot share one. For tile 47
// the format starts 51 + 44 = 95 cycles after the source and the pointer follows at 97, while
// neutral comes as many cycles after the source as there are words. With 96 words neutral lands on
// the one free cycle between them.
TEST(PairedMulticast, CoincidentControlsAreRejected) {
  const auto kelvo = Topology::kelvo();
  const V receivers = {46, 47};
  // Tile 47 (physical 1411, phase 44) is early: its teardown would meet its format start at
  // 95 words and its pointer at 97.
  for (const std::uint32_t count : {95u, 97u}) {
    EXPECT_EQ(kelvo.paired_multicast(0, receivers, count),
              fail(ExchangeError::Schedule("paired receive coincident controls")))
        << count;
  }
  EXPECT_TRUE(kelvo.paired_multicast(0, receivers, 96).has_value());
}

// A receiver set must consist of whole pairs, without repeats, without the sender's own pair and
// within the table. {2, 46} fails as two halves of different pairs, and {0, 1} because it is the
// pair of sender 0.
TEST(PairedMulticast, ErrorsComeInOrder) {
  const auto kelvo = Topology::kelvo();
  const struct {
    std::uint16_t sender;
    V receivers;
    std::uint32_t count;
    std::string outcome;
  } cases[] = {
      {0, {2, 3}, 0, "Count(0)"},
      {0, {2, 3}, 63, "Count(63)"},
      {0, {2, 3}, 4149, "Count(4149)"},
      {0, {}, 64, "ReceiverSet"},
      {0, {2}, 64, "ReceiverSet"},
      {0, {2, 46}, 64, "ReceiverSet"},
      {0, {0, 1}, 64, "ReceiverSet"},
      {0, {1, 46}, 64, "ReceiverSet"},
      {0, {2, 2, 3, 3}, 64, "ReceiverSet"},
      {0, {2, 3, 1472, 1473}, 64, "ReceiverSet"},
      {1472, {2, 3}, 64, "Tile(1472)"},
      {1472, {2, 2}, 64, "ReceiverSet"},  // repeats are checked before the sender lookup
      {0, {2, 3}, 64, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(kelvo.paired_multicast(c.sender, c.receivers, c.count)), c.outcome)
        << c.sender << " x" << c.count;
  }
  EXPECT_EQ(kelvo.paired_receiver_is_early(1472, 1473), fail(ExchangeError::Tile(1472)));
  EXPECT_EQ(kelvo.paired_receiver_is_early(0, 1473), fail(ExchangeError::Tile(1473)));
}

TEST(PairedMulticast, LogsTheBaseMulticast) {
  const V receivers = {2, 3};
  log::EventCapture capture;
  ASSERT_TRUE(Topology::kelvo().paired_multicast(0, receivers, 64).has_value());
  const auto events = capture.events();
  // A paired plan logs one event, under the multicast message, and a refused set logs none, so an
  // entry in the log stands for an assembled plan.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "assembled multicast exchange");
  EXPECT_EQ(events[0].field("schedule_offset"), "0");
  EXPECT_EQ(events[0].field("receiver_logical"), "[2, 3]");

  log::EventCapture failures;
  const V odd = {2};
  EXPECT_FALSE(Topology::kelvo().paired_multicast(0, odd, 64).has_value());
  EXPECT_TRUE(failures.events().empty());
}

// A direct call does not pass through the checks on the whole plan, so the function must refuse
// bad input itself. It takes the sender first and the receiver second, the reverse of
// paired_receiver_is_early.
TEST(PairedReceiverRow, DirectCallGuards) {
  const auto kelvo = Topology::kelvo();
  EXPECT_EQ(kelvo.paired_receiver_row(1472, 2, 64, 0), fail(ExchangeError::Tile(1472)));
  EXPECT_EQ(kelvo.paired_receiver_row(0, 1472, 64, 0), fail(ExchangeError::Tile(1472)));
  // A minimum above the receiver's own time leaves its source before cycle 0.
  EXPECT_EQ(kelvo.paired_receiver_row(0, 2, 64, 1000),
            fail(ExchangeError::Schedule("paired source timing")));
  // A far later epoch needs more DELAY words than a row holds.
  EXPECT_EQ(kelvo.paired_receiver_row(0, 2, 64, -3000000),
            fail(ExchangeError::Schedule("paired receive row capacity")));
  // Here 1 - minimum is 2147483649, more than a signed 32-bit integer holds. The answer must still
  // be the capacity error and not a short row from a wrapped value.
  EXPECT_EQ(outcome(kelvo.paired_receiver_row(0, 2, 64, std::numeric_limits<std::int32_t>::min())),
            "Schedule(\"paired receive row capacity\")");
  EXPECT_EQ(kelvo.paired_receiver_row(0, 2, 0xffffffff, -100),
            fail(ExchangeError::Schedule("paired receive horizon overflow")));
  // The same row as in the plan when given the plan's minimum.
  const std::uint32_t p2 = *kelvo.physical(2);
  const std::uint32_t p3 = *kelvo.physical(3);
  // The minimum covers both tiles of the pair, not just the one whose row is built, and is
  // computed from physical tiles.
  const std::int32_t minimum = std::min(paired_time_to_mux(0, p2), paired_time_to_mux(0, p3));
  EXPECT_EQ(kelvo.paired_receiver_row(0, 2, 64, minimum), kReceiver2);
  // A sender beyond the 13-bit mux value.
  EXPECT_EQ(Topology({8192, 0, 2}).paired_receiver_row(0, 1, 64, 0),
            fail(ExchangeError::Schedule("multicast source tile")));
}

// The control is the low three bits and is replaced, not merged: 3 becomes 5, where an OR would
// give 7. The second word of a SENDPICP stays as it is. A SENDPICP whose low two bits are zero
// does not count as payload, so 0xf0000004 is left alone and, with no other send in the row, leads
// to the error.
TEST(SetSenderControl, RewritesEveryPayloadWord) {
  const struct {
    const char* name;
    Row row;
    std::uint8_t control;
    std::string outcome;
    Row updated;
  } cases[] = {
      {"send and sendoff", row_of({0x41800003, 0x7fe00003, 0x74600003, 0x43a00000}), 5, "ok",
       row_of({0x41800003, 0x7fe00005, 0x74600005, 0x43a00000})},
      {"pair with control", row_of({0x41800003, 0xf0000001, 0x12345678}), 6, "ok",
       row_of({0x41800003, 0xf0000006, 0x12345678})},
      {"pair without low bits", row_of({0x41800003, 0xf0000004, 0x7fe00001}), 6, "ok",
       row_of({0x41800003, 0xf0000004, 0x7fe00006})},
      {"only delays",
       row_of({0x41800003, 0x40a00010, 0x43a00000}),
       5,
       "Schedule(\"sender payload\")",
       {}},
      {"pair control 4 only", row_of({0xf0000004}), 5, "Schedule(\"sender payload\")", {}},
      {"control 0", row_of({0x7fe00003}), 0, "Schedule(\"send control\")", {}},
      {"control 8", row_of({0x7fe00003}), 8, "Schedule(\"send control\")", {}},
      {"same control again", row_of({0x7fe00005}), 5, "ok", row_of({0x7fe00005})},
  };
  for (const auto& c : cases) {
    Row row = c.row;
    const auto result = set_sender_control(row, c.control);
    EXPECT_EQ(outcome(result), c.outcome) << c.name;
    EXPECT_EQ(row, result ? c.updated : c.row) << c.name;
  }
}

// Any sender and one to twelve receiver pairs without the sender's pair, 512 words: every row
// is paired, the pointer follows the format start by two cycles, the format ends 512 cycles
// later, and only the early tile of each pair switches the mux.
RC_GTEST_PROP(PairedMulticast, RowsFollowThePairedTiming, ()) {
  static const auto kelvo = Topology::kelvo();
  const auto& table = kelvo.logical_to_physical();
  const auto sender = *rc::gen::inRange<std::uint16_t>(0, 1472);
  const auto pairs = *rc::gen::inRange<std::size_t>(1, 13);
  // Pair indices (logical / 2) other than the sender's.
  std::vector<std::uint16_t> receivers;
  // The 1472 tiles form 736 pairs. Drawing distinct pair indices with sender / 2 left out keeps
  // both the sender and its partner out of the set.
  const auto pair_indices = plan_testing::distinct_receivers(sender / 2, pairs, 736);
  for (const auto index : pair_indices) {
    // The odd tile goes first, so the plan cannot count on the even one leading. The two must stay
    // neighbours, because i ^ 1 below finds the partner by position.
    receivers.push_back(static_cast<std::uint16_t>(index * 2 + 1));
    receivers.push_back(static_cast<std::uint16_t>(index * 2));
  }
  // An even count cannot cause coincident controls: format start and pointer come 51 and 53 cycles
  // plus an even number after the source, both odd distances, while neutral comes 512 after it.
  const std::uint32_t count = 512;
  const auto plan = kelvo.paired_multicast(sender, receivers, count);
  RC_ASSERT(plan.has_value());
  const std::uint32_t source = table[sender];
  std::int32_t minimum = paired_time_to_mux(source, table[receivers[0]]);
  for (const auto r : receivers) {
    minimum = std::min(minimum, paired_time_to_mux(source, table[r]));
  }
  // The shift moves the earliest source to cycle 1, for example by 31 when the minimum is -30, and
  // is 0 when the minimum is already 1 or more. Every sum below is therefore positive before its
  // cast to unsigned.
  const std::int32_t shift = std::max(1 - minimum, 0);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint32_t physical = table[receivers[i]];
    const auto source_event =
        static_cast<std::uint32_t>(paired_time_to_mux(source, physical) + shift);
    const std::uint32_t format_start = source_event + 51 + (physical >> 6) * 2;
    const auto timing = ok(receive_row_timing(plan->receivers[i], 0));
    RC_ASSERT(timing.mode == ReceiveMode::Paired64);
    RC_ASSERT(timing.format_start_cycles == format_start);
    RC_ASSERT(timing.pointer_cycles == format_start + 2);
    RC_ASSERT(timing.format_end_cycles == format_start + count);
    RC_ASSERT(timing.horizon_cycles == format_start + count + 7);
    const bool early = ok(kelvo.paired_receiver_is_early(receivers[i], sender));
    if (early) {
      RC_ASSERT(timing.source_cycles == source_event);
      RC_ASSERT(timing.neutral_cycles == source_event + count);
    } else {
      RC_ASSERT(!timing.source_cycles && !timing.neutral_cycles);
    }
    // Exactly one tile of each pair is early.
    RC_ASSERT(early != ok(kelvo.paired_receiver_is_early(receivers[i ^ 1], sender)));
  }
}

}  // namespace
}  // namespace vantor::exchange
