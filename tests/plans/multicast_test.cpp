// Guards the multicast plan word for word: every receiver must select the sender at the cycle
// its route dictates, set its pointer after the phase delay and return its mux to neutral.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "plan_support.hpp"
#include "vantor/exchange/log.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {
namespace {

using plan_testing::ok;
using plan_testing::outcome;
using plan_testing::row_cycles;
using plan_testing::row_of;

// receiver_rows stands in the order of receivers, since the plan's rows are compared by position.
struct Golden {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count;
  Row sender_row;
  std::vector<Row> receiver_rows;
};

TEST(Multicast, KelvoGoldenPlans) {
  const auto kelvo = Topology::kelvo();
  // Tiles 274 and 1286 see the sender at the same cycle and need the same pointer delay, so one
  // row serves both.
  const Row short_row =
      row_of({0x41800003, 0x64000000, 0x64008640, 0x61814000, 0x40a00007, 0x43a00000});
  // The counts 3, 52, 1 and 4096 give differently built receiver rows: the order of the pointer
  // and neutral words changes with the count. 4096 words also need a second send in the sender
  // row.
  const Golden cases[] = {
      {0,
       {274, 1286},
       3,
       row_of({0x41800003, 0x40a00016, 0x78400003, 0x43a00000}),
       {short_row, short_row}},
      {736,
       {100, 900},
       52,
       row_of({0x41800003, 0x40a00021, 0x7e600003, 0x43a00000}),
       {row_of({0x41800003, 0x6414c020, 0x61d14000, 0x64000640, 0x40a00038, 0x43a00000}),
        row_of({0x41800003, 0x64000020, 0x62214000, 0x64000640, 0x40a00038, 0x43a00000})}},
      {0,
       {736, 1286},
       1,
       row_of({0x41800003, 0x40a00016, 0x78000003, 0x43a00000}),
       {row_of({0x41800003, 0x6404c000, 0x64000640, 0x61914000, 0x40a00005, 0x43a00000}),
        row_of({0x41800003, 0x64000000, 0x64000640, 0x61914000, 0x40a00005, 0x43a00000})}},
      {0,
       {1, 2},
       4096,
       row_of({0x41800003, 0x40a0001e, 0x7fe00003, 0x77ef8003, 0x43a00000}),
       {row_of({0x41800003, 0x6400c000, 0x61994000, 0x67f2c640, 0x40a00038, 0x43a00000}),
        row_of({0x41800003, 0x64000000, 0x61a94000, 0x67f2c640, 0x40a00038, 0x43a00000})}},
  };
  for (const auto& c : cases) {
    const auto plan = kelvo.multicast(c.sender, c.receivers, c.count, 0);
    // Comparing text shows the error's name on failure, and stopping here protects the reads
    // through plan below.
    ASSERT_EQ(outcome(plan), "ok") << c.sender << " x" << c.count;
    EXPECT_EQ(plan->sender, c.sender_row) << c.sender << " x" << c.count;
    EXPECT_EQ(plan->receivers, c.receiver_rows) << c.sender << " x" << c.count;
  }
}

TEST(Multicast, RowLengths) {
  const auto kelvo = Topology::kelvo();
  const std::vector<std::uint16_t> receivers = {736, 1286};
  const auto one = ok(kelvo.multicast(0, receivers, 1, 0));
  // The start cycle is 23, because the earliest receiver must select the sender 23 cycles before
  // the data leaves. delay(22) fills those 23 cycles and one word follows: 23 + 1 = 24.
  EXPECT_EQ(row_cycles(one.sender), 24u);
  EXPECT_EQ(row_cycles(one.receivers[0]), 78u);
  EXPECT_EQ(row_cycles(one.receivers[1]), 59u);
  const auto large = ok(kelvo.multicast(0, receivers, 1024, 0));
  EXPECT_EQ(large.sender, row_of({0x41800003, 0x40a00016, 0x7fe00003, 0x77e38003, 0x43a00000}));
  // The longest row sets the plan's length. Receiver 736 needs 78 cycles for one word, and 1023
  // more words make 78 + 1023 = 1101.
  EXPECT_EQ(std::max({row_cycles(large.sender), row_cycles(large.receivers[0]),
                      row_cycles(large.receivers[1])}),
            1101u);
}

TEST(Multicast, SingleSendUpToSixtyFourWords) {
  const auto kelvo = Topology::kelvo();
  const std::vector<std::uint16_t> receivers = {274, 1286};
  const auto at_64 = ok(kelvo.multicast(0, receivers, 64, 0));
  EXPECT_EQ(at_64.sender, row_of({0x41800003, 0x40a00016, 0x7fe00003, 0x43a00000}));
  const auto at_65 = ok(kelvo.multicast(0, receivers, 65, 0));
  // 65 words split into a full send of 64 and one more word, which is encoded with a 0 as the
  // first argument of send_off.
  EXPECT_EQ(at_65.sender,
            row_of({0x41800003, 0x40a00016, 0x7fe00003, send_off(0, 3, 0), 0x43a00000}));
}

TEST(Multicast, ScheduleOffsetDelaysSenderAndReceivers) {
  const auto kelvo = Topology::kelvo();
  const std::vector<std::uint16_t> receivers = {274, 1286};
  const auto plan = ok(kelvo.multicast(0, receivers, 3, 100));
  // Offset 100 moves the start from 23 to 123, and a delay lasts one cycle more than its argument,
  // hence 122.
  EXPECT_EQ(plan.sender, row_of({0x41800003, delay(122), 0x78400003, 0x43a00000}));
  // The route to 274 puts its selection 23 cycles before the start, so 123 - 23 leaves just the
  // offset.
  EXPECT_EQ(plan.receivers[0][1], delay_xpic(100, 0, 0));
  // A sender whose receivers all lie behind it starts at cycle 0 without a leading delay.
  const std::vector<std::uint16_t> far = {0};
  const auto no_delay = ok(kelvo.multicast(780, far, 1, 0));
  // One word takes one cycle and delay(4) five, which brings the row to its minimum of six. With a
  // single receiver the low bits of the send hold the real direction, 2 here, and not the 3 used
  // for several receivers.
  EXPECT_EQ(no_delay.sender, row_of({0x41800003, 0x78000002, delay(4), 0x43a00000}));
  // This route takes 112 cycles from the start at 0. The last argument is the sender's physical
  // number, 1440 for logical 780.
  EXPECT_EQ(no_delay.receivers[0][1], delay_xpic(112, 0, 1440));
}

TEST(Multicast, ErrorsComeInOrder) {
  const auto kelvo = Topology::kelvo();
  using V = std::vector<std::uint16_t>;
  // The rows pin the order of the checks: count, sender, receiver set, start cycle, receive cycle.
  // A row with two faults must report the earlier one, so sender 1472 with count 0 gives Count(0).
  // The limits follow from the routes: 4072 + 23 = 4095 and 3983 + 112 = 4095 are the last cycles
  // accepted. Offset 0xffffffff must fail as well and not wrap round to a small start cycle.
  const struct {
    std::uint16_t sender;
    V receivers;
    std::uint32_t count, offset;
    std::string outcome;
  } cases[] = {
      {0, {1}, 0, 0, "Count(0)"},
      {1472, {1}, 0, 0, "Count(0)"},
      {0, {1}, 4149, 0, "Count(4149)"},
      {1472, {1}, 3, 0, "Tile(1472)"},
      {1472, {}, 3, 0, "Tile(1472)"},
      {0, {}, 3, 0, "ReceiverSet"},
      {0, {0}, 3, 0, "ReceiverSet"},
      {0, {1, 2, 1}, 3, 0, "ReceiverSet"},
      {0, {1, 1472}, 3, 0, "ReceiverSet"},
      {0, {65535}, 3, 5000, "ReceiverSet"},
      {0, {274, 1286}, 3, 4072, "ok"},  // start cycle 4095
      {0, {274, 1286}, 3, 4073, "Schedule(\"multicast start cycle\")"},
      {0, {274, 1286}, 3, 0xffffffff, "Schedule(\"multicast start cycle\")"},
      {780, {0}, 1, 3983, "ok"},  // receive cycle 4095
      {780, {0}, 1, 3984, "Schedule(\"multicast receive cycle\")"},
      {780, {1, 0}, 1, 4000, "Schedule(\"multicast receive cycle\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(kelvo.multicast(c.sender, c.receivers, c.count, c.offset)), c.outcome)
        << c.sender << " x" << c.count << " +" << c.offset;
  }
}

TEST(Multicast, GuardsOfOtherTopologies) {
  // Physical 2496 has receiver phase 78, 2495 has 76; physical 8192 does not fit a mux value.
  const Topology topology({0, 2496, 2495, 1, 8192});
  using V = std::vector<std::uint16_t>;
  // With phase 78 the result depends on the count: 2 and 51 words pass, while 1, 52 and 53 are
  // refused. Phase 76 passes even at the maximum of 4148 words. Sender 4 with a repeated receiver
  // shows that the receiver set is checked before the source tile.
  const struct {
    std::uint16_t sender;
    V receivers;
    std::uint32_t count;
    std::string outcome;
  } cases[] = {
      {0, {3, 1}, 53, "Schedule(\"receiver phase\")"},
      {0, {1}, 52, "Schedule(\"receiver phase\")"},
      {0, {1}, 1, "Schedule(\"receiver phase\")"},
      {0, {1}, 2, "ok"},
      {0, {1}, 51, "ok"},
      {0, {2, 3}, 4148, "ok"},
      {4, {0}, 3, "Schedule(\"multicast source tile\")"},
      {4, {0, 0}, 3, "ReceiverSet"},
      {0, {4}, 3, "Schedule(\"receiver phase\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(topology.multicast(c.sender, c.receivers, c.count, 0)), c.outcome)
        << c.sender << " x" << c.count;
  }
  const V receivers = {2};
  // Pins the pointer word of the longest transfer at phase 76, the largest phase accepted here at
  // that length.
  EXPECT_EQ(ok(topology.multicast(0, receivers, 4148, 0)).receivers[0][2],
            delay_pic(127, 0, 0x14000));
}

TEST(Multicast, LogsOneEventOnSuccessOnly) {
  const auto kelvo = Topology::kelvo();
  const std::vector<std::uint16_t> receivers = {736, 1286};
  log::EventCapture capture;
  // The offset 7 differs from the other values, so a swapped field would show in the comparison
  // below.
  ASSERT_TRUE(kelvo.multicast(0, receivers, 64, 7).has_value());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vantor_exchange");
  EXPECT_EQ(events[0].message, "assembled multicast exchange");
  const std::vector<log::LogField> fields = {{"sender_logical", "0"},
                                             {"receiver_logical", "[736, 1286]"},
                                             {"count", "64"},
                                             {"schedule_offset", "7"}};
  EXPECT_EQ(events[0].fields, fields);

  // The second capture covers four refusals from different stages: the count, the receiver set,
  // the start cycle and the receive cycle. None may leave an event behind.
  log::EventCapture failures;
  const std::vector<std::uint16_t> none;
  EXPECT_FALSE(kelvo.multicast(0, receivers, 0, 0).has_value());
  EXPECT_FALSE(kelvo.multicast(0, none, 3, 0).has_value());
  EXPECT_FALSE(kelvo.multicast(0, receivers, 3, 5000).has_value());
  const std::vector<std::uint16_t> far = {0};
  EXPECT_FALSE(kelvo.multicast(780, far, 1, 3984).has_value());
  EXPECT_TRUE(failures.events().empty());
}

TEST(Multicast, DebugForm) {
  const std::vector<std::uint16_t> receivers = {274, 1286};
  // These arguments are those of the first golden case, so both receivers print the same row text.
  const auto plan = ok(Topology::kelvo().multicast(0, receivers, 3, 0));
  const std::string row =
      "[1098907651, 1677721600, 1677755968, 1635860480, 1084227591, "
      "1134559232, 0, 0, 0]";
  const std::string expected =
      "MulticastPlan { sender: [1098907651, 1084227606, 2017460227, "
      "1134559232, 0, 0, 0, 0, 0], receivers: [" +
      row + ", " + row + "] }";
  // Words are printed in decimal, unlike the hex of the golden rows: 1098907651 is 0x41800003.
  // Unused places of the nine-word row appear as zeros.
  EXPECT_EQ(to_string(plan), expected);
  std::ostringstream out;
  out << plan;
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(to_string(MulticastPlan{}),
            "MulticastPlan { sender: [0, 0, 0, 0, 0, 0, 0, 0, 0], receivers: [] }");
}

// Random senders, one to eight receivers, any count and offset: the sender starts at the
// earliest cycle every receiver can meet plus the offset, each receiver selects the sender at
// its route's cycle, sets its pointer after its phase and returns its mux to neutral.
RC_GTEST_PROP(Multicast, RowsFollowTheRouteTiming, ()) {
  // Static, so that the topology is built once and shared by all random runs.
  static const auto kelvo = Topology::kelvo();
  const auto& table = kelvo.logical_to_physical();
  const auto sender = *rc::gen::inRange<std::uint16_t>(0, 1472);
  // The upper bound of inRange is excluded, so this draws one to eight receivers; the count below
  // likewise ends at 4148.
  const auto size = *rc::gen::inRange<std::size_t>(1, 9);
  const auto receivers = plan_testing::distinct_receivers(sender, size);
  const auto count = *rc::gen::inRange<std::uint32_t>(1, 4149);
  const auto offset = *rc::gen::inRange<std::uint32_t>(0, 3800);
  const std::uint32_t source = table[sender];

  // Starts from a real receiver and not from 0, so the loop yields the true minimum even when all
  // route times are positive.
  std::int32_t minimum = time_to_mux(source, table[receivers[0]]);
  for (const auto r : receivers) {
    minimum = std::min(minimum, time_to_mux(source, table[r]));
  }
  // A negative route time means the receiver must select the sender before the data leaves. With a
  // minimum of -23 the start becomes 23, which puts that receiver's selection at cycle 0 plus the
  // offset.
  const std::uint32_t start = static_cast<std::uint32_t>(std::max(-minimum, 0)) + offset;
  const auto plan = kelvo.multicast(sender, receivers, count, offset);
  RC_ASSERT(plan.has_value());
  RC_ASSERT(plan->receivers.size() == receivers.size());
  // The floor of six applies to short transfers without a wait: start 0 and one word would
  // otherwise be a single cycle.
  RC_ASSERT(row_cycles(plan->sender) == std::max(start + count, 6u));
  const std::uint32_t expected_direction =
      receivers.size() == 1 ? direction(source, table[receivers[0]]) : 3u;
  int payload_words = 0;
  for (const std::uint32_t word : plan->sender) {
    if (is_payload_send(word)) {
      ++payload_words;
      // Each part of a split payload must carry the direction, or the rest of the data would leave
      // another way than its first 64 words.
      RC_ASSERT((word & 7u) == expected_direction);
    }
  }
  RC_ASSERT(payload_words == (count > 64 ? 2 : 1));

  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const Row& row = plan->receivers[i];
    const std::uint32_t physical = table[receivers[i]];
    // A negative route time wraps in the unsigned cast, and the unsigned addition wraps back: 23 +
    // (-23) is 0. The sum cannot end below zero because start is at least the negated minimum.
    const std::uint32_t receive = start + static_cast<std::uint32_t>(time_to_mux(source, physical));
    RC_ASSERT(row[0] == ROW_ENTRY_SYNC_INSTRUCTION);
    RC_ASSERT(row[1] == delay_xpic(receive, 0, source));
    // For a receive cycle of 0, one word and a physical number below 64 this gives 0 + 1 + 0 + 58
    // = 59, the length of receiver 1286 in RowLengths.
    RC_ASSERT(row_cycles(row) == receive + count + (physical >> 6) * 2 + 58);
    // The search skips the first two words: word 1 has the same form but selects the sender, and
    // the return to neutral has to come after it.
    const auto neutral = std::find_if(row.begin() + 2, row.end(), [](std::uint32_t w) {
      return layout::delay_xpic::form.is(w) &&
             layout::delay_xpic::value.get(w) == TILE_MUX_EXCHANGE;
    });
    RC_ASSERT(neutral != row.end());
  }
}

// Offsets near and beyond the 12-bit cycle limits: the plan fails exactly when the start cycle
// or some receive cycle leaves 0..4095, and with the right message.
RC_GTEST_PROP(Multicast, CycleLimitsDecideTheOutcome, ()) {
  static const auto kelvo = Topology::kelvo();
  const auto& table = kelvo.logical_to_physical();
  const auto sender = *rc::gen::inRange<std::uint16_t>(0, 1472);
  const auto receivers =
      plan_testing::distinct_receivers(sender, *rc::gen::inRange<std::size_t>(1, 5));
  // Half of the generator stays around the limit, where one cycle decides; the other half covers
  // the complete 32-bit range.
  const auto offset = *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(3800, 4200),
                                      rc::gen::arbitrary<std::uint32_t>());
  // Both seeds must lie outside the range of real route times, so that the first receiver replaces
  // them.
  std::int64_t lowest = 1000;
  std::int64_t highest = -1000;
  for (const auto r : receivers) {
    lowest = std::min<std::int64_t>(lowest, time_to_mux(table[sender], table[r]));
    highest = std::max<std::int64_t>(highest, time_to_mux(table[sender], table[r]));
  }
  // Computed in 64 bits, so an offset near the top of the 32-bit range gives a large start cycle
  // and does not wrap.
  const std::int64_t start = std::max<std::int64_t>(-lowest, 0) + offset;
  std::string expected = "ok";
  // The start is tested first because the plan reports it first; when both cycles are too large,
  // the start message is expected.
  if (start > 4095) {
    expected = "Schedule(\"multicast start cycle\")";
  } else if (start + highest > 4095) {
    // The receiver with the longest route decides, since the others select the sender no later.
    expected = "Schedule(\"multicast receive cycle\")";
  }
  // The count of 100 and the drawn tiles are valid, which leaves the cycles as the reason for a
  // refusal.
  RC_ASSERT(outcome(kelvo.multicast(sender, receivers, 100, offset)) == expected);
}

}  // namespace
}  // namespace vantor::exchange
