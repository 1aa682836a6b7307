// Guards the point-to-point plan word for word: a wrong delay makes the receiver's mux select
// the sender a cycle early or late, which corrupts the transfer without any error.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <vector>

#include "plan_support.hpp"
#include "vantor/exchange/log.hpp"

namespace vantor::exchange {
namespace {

using plan_testing::ok;
using plan_testing::outcome;
using plan_testing::row_of;

// Tiles are logical numbers. receiver_row is the row as point_to_point returns it, before
// finalize_point_receiver: it still begins with a 1 ahead of the entry sync, and its 0x641c0000
// word names no sender yet.
struct Golden {
  std::uint16_t sender, receiver;
  std::uint32_t count;
  Row sender_row, receiver_row;
};

// Whole rows are compared, so a change in any word, its order or the row length fails here.
TEST(PointToPoint, KelvoGoldenPlans) {
  const auto kelvo = Topology::kelvo();
  // The counts sit on both sides of the places where a row changes shape. 64 words fit one SEND,
  // while 65 add a second send word, 0x70000002. In the receiver rows the 0x61 pointer word comes
  // after the second 0x64 word for 1 and 3 words, but before it from 52 words on. 4148 is the
  // largest count accepted.
  const Golden cases[] = {
      {0, 1286, 3, row_of({0x41800003, 0x40a00086, 0x78400001, 0x43a00000}),
       row_of({1, 0x41800003, 0x641c0000, 0x64008640, 0x61800000, 0x40a00007, 0x43a00000})},
      {736, 100, 52, row_of({0x41800003, 0x40a0003e, 0x7e600002, 0x43a00000}),
       row_of({1, 0x41800003, 0x641c0000, 0x61d00000, 0x64000640, 0x40a00038, 0x43a00000})},
      {1286, 1471, 65, row_of({0x41800003, 0x40a0007d, 0x7fe00002, 0x70000002, 0x43a00000}),
       row_of({1, 0x41800003, 0x641c0000, 0x61980000, 0x64030640, 0x40a00038, 0x43a00000})},
      {32, 0, 4148, row_of({0x41800003, 0x40a0006c, 0x7fe00001, 0x766fc001, 0x43a00000}),
       row_of({1, 0x41800003, 0x641c0000, 0x61980000, 0x67ffc640, 0x40a00038, 0x43a00000})},
      {274, 1286, 64, row_of({0x41800003, 0x40a00088, 0x7fe00002, 0x43a00000}),
       row_of({1, 0x41800003, 0x641c0000, 0x61980000, 0x6402c640, 0x40a00038, 0x43a00000})},
      // mux time 112: the SEND follows the entry sync directly.
      {780, 0, 1, row_of({0x41800003, 0x78000002, 0x40a00004, 0x43a00000}),
       row_of({1, 0x41800003, 0x641c0000, 0x64000640, 0x61900000, 0x40a00005, 0x43a00000})},
  };
  for (const auto& c : cases) {
    const auto plan = kelvo.point_to_point(c.sender, c.receiver, c.count);
    // Stops before plan is dereferenced when planning failed, and prints the error in place of
    // "ok".
    ASSERT_EQ(outcome(plan), "ok") << c.sender << " -> " << c.receiver;
    EXPECT_EQ(plan->sender, c.sender_row) << c.sender << " -> " << c.receiver << " x" << c.count;
    ASSERT_EQ(plan->receivers.size(), 1u);
    EXPECT_EQ(plan->receivers[0], c.receiver_row)
        << c.sender << " -> " << c.receiver << " x" << c.count;
  }
}

// Several cases break more than one rule, which fixes the order of the checks: count first (3 to 3
// with 0 words), then equal tiles (2000 to 2000, though both are off the board), then the sender's
// range and last the receiver's (1473 to 1472 reports 1473).
TEST(PointToPoint, ErrorsComeInOrder) {
  const auto kelvo = Topology::kelvo();
  const struct {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  } cases[] = {
      {0, 1, 0, ExchangeError::Count(0)},
      {3, 3, 0, ExchangeError::Count(0)},
      {0, 1, 4149, ExchangeError::Count(4149)},
      {5, 5, 3, ExchangeError::DuplicateTile()},
      {2000, 2000, 3, ExchangeError::DuplicateTile()},
      {0, 1472, 3, ExchangeError::Tile(1472)},
      {1472, 0, 3, ExchangeError::Tile(1472)},
      {1473, 1472, 3, ExchangeError::Tile(1473)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo.point_to_point(c.sender, c.receiver, c.count), fail(c.error))
        << c.sender << " -> " << c.receiver << " x" << c.count;
  }
}

TEST(PointToPoint, GuardsOfOtherTopologies) {
  // Physical 2016 sits below the board's last row: its route to 0 is longer than 112 cycles.
  ASSERT_GT(time_to_mux(2016, 0), 112);
  // Physical 2496 has receiver phase 78: the pointer delay of 53 words would be 129 > 127.
  const Topology topology({0, 2016, 2496, 2495});
  // The pointer delay is 51 - count + phase up to 51 words, 50 + phase at 52 and 51 + phase above,
  // with 127 as the limit. With phase 78, one word gives 128 and is refused, as is 52 words with
  // 128, while 2 to 51 words fit.
  const struct {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    std::string outcome;
  } cases[] = {
      {1, 0, 3, "Schedule(\"sender delay\")"},
      {1, 2, 53, "Schedule(\"sender delay\")"},  // sender delay is checked first
      {0, 2, 53, "Schedule(\"receiver phase\")"},
      {0, 2, 52, "Schedule(\"receiver phase\")"},
      {0, 2, 4148, "Schedule(\"receiver phase\")"},
      {0, 2, 51, "ok"},  // pointer delay 0 + 78
      {0, 2, 2, "ok"},   // pointer delay 49 + 78 = 127
      {0, 2, 1, "Schedule(\"receiver phase\")"},
      {0, 3, 4148, "ok"},  // phase 76: pointer delay 127
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(topology.point_to_point(c.sender, c.receiver, c.count)), c.outcome)
        << c.sender << " -> " << c.receiver << " x" << c.count;
  }
  // Both rows reach the limit of 127 and so hold the same pointer word, but at different places:
  // index 3 for 4148 words (51 + 76), index 4 for 2 words (51 - 2 + 78), where the word ending the
  // receive comes first.
  EXPECT_EQ(ok(topology.point_to_point(0, 3, 4148)).receivers[0][3], 0x63f80000u);
  EXPECT_EQ(ok(topology.point_to_point(0, 2, 2)).receivers[0][4], 0x63f80000u);
}

TEST(PointToPoint, LogsOneEventOnSuccessOnly) {
  const auto kelvo = Topology::kelvo();
  log::EventCapture capture;
  ASSERT_TRUE(kelvo.point_to_point(0, 1286, 3).has_value());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vantor_exchange");
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  const std::vector<log::LogField> fields = {
      {"sender_logical", "0"}, {"receiver_logical", "1286"}, {"count", "3"}};
  EXPECT_EQ(events[0].fields, fields);

  // One failure for each kind of refusal: count, equal tiles, tile range and schedule. The last
  // passes every argument check and fails only on the receiver phase, so it shows that nothing is
  // logged before the rows are complete.
  log::EventCapture failures;
  EXPECT_FALSE(kelvo.point_to_point(0, 1, 0).has_value());
  EXPECT_FALSE(kelvo.point_to_point(5, 5, 3).has_value());
  EXPECT_FALSE(kelvo.point_to_point(0, 1472, 3).has_value());
  EXPECT_FALSE(Topology({0, 2496}).point_to_point(0, 1, 53).has_value());
  EXPECT_TRUE(failures.events().empty());
}

// Every ordered pair of distinct tiles: the sender row holds exactly one SEND and one SENDOFF
// (and no other send word), both carrying the pair's direction.
class EveryPair : public ::testing::TestWithParam<std::uint32_t> {};

// Covers 1472 * 1471 = 2165312 ordered pairs per count. The checks are ASSERTs so that a broken
// rule stops at the first bad pair instead of printing a message for each.
TEST_P(EveryPair, SendsTwoPacketsInItsDirection) {
  const auto kelvo = Topology::kelvo();
  const auto& table = kelvo.logical_to_physical();
  const std::uint32_t count = GetParam();
  {
    for (std::uint16_t sender = 0; sender < 1472; ++sender) {
      for (std::uint16_t receiver = 0; receiver < 1472; ++receiver) {
        if (sender == receiver) {
          continue;
        }
        const auto plan = kelvo.point_to_point(sender, receiver, count);
        ASSERT_TRUE(plan.has_value()) << sender << " -> " << receiver;
        // Direction depends on board position, so it is computed from physical tiles; the send
        // words carry it in their low three bits.
        const std::uint32_t expected = direction(table[sender], table[receiver]);
        int sends = 0;
        int send_offs = 0;
        int others = 0;
        for (const std::uint32_t word : plan->sender) {
          if ((word & LONG_OPCODE_MASK) == SEND_OPCODE) {
            ++sends;
            ASSERT_EQ(word & 7u, expected) << sender << " -> " << receiver;
          } else if (is_send_off(word)) {
            ++send_offs;
            ASSERT_EQ(word & 7u, expected) << sender << " -> " << receiver;
          } else if (is_send_control(word) || is_send_control_pair(word)) {
            // Send words that also carry a control have no place in a row that only sends, so even
            // one fails the pair.
            ++others;
          }
        }
        ASSERT_TRUE(sends == 1 && send_offs == 1 && others == 0)
            << sender << " -> " << receiver << " x" << count;
      }
    }
  }
}

// 65 is the smallest count that needs both packets and 4148 the largest allowed; with 64 or fewer
// there would be no SENDOFF to find.
INSTANTIATE_TEST_SUITE_P(PointToPoint, EveryPair, ::testing::Values(65u, 4148u));

// The first payload word reaches the receiver's mux at cycle 112 and the sender row lasts
// max(start + count, 6) cycles.
RC_GTEST_PROP(PointToPoint, SenderMeetsTheFixedReceiveCycle, ()) {
  // Static, so the topology is built once and shared by all generated cases.
  static const auto kelvo = Topology::kelvo();
  const auto sender = *rc::gen::inRange<std::uint16_t>(0, 1472);
  const auto receiver = *rc::gen::suchThat(rc::gen::inRange<std::uint16_t>(0, 1472),
                                           [&](std::uint16_t r) { return r != sender; });
  // The upper bound of inRange is exclusive, so this draws 1 to 4148.
  const auto count = *rc::gen::inRange<std::uint32_t>(1, 4149);
  const auto plan = kelvo.point_to_point(sender, receiver, count);
  RC_ASSERT(plan.has_value());
  const auto& table = kelvo.logical_to_physical();
  // Signed, because the mux time can be negative: from 0 to 1286 it is -23, so the SEND starts at
  // cycle 135. At the other end, 780 to 0 takes 112 and starts at cycle 0.
  const std::int32_t start = 112 - time_to_mux(table[sender], table[receiver]);
  std::uint32_t before_send = 0;
  // Starts at 1 to skip the entry sync, then adds up the cycles of whatever precedes the SEND. The
  // loop has no other bound and relies on every sender row holding a SEND.
  for (std::size_t i = 1; (plan->sender[i] & LONG_OPCODE_MASK) != SEND_OPCODE; ++i) {
    before_send += instruction_advance(plan->sender[i]);
  }
  RC_ASSERT(before_send == static_cast<std::uint32_t>(start));
  // The minimum of 6 matters only for short, early sends: 780 to 0 with one word ends at cycle 1,
  // and a trailing delay fills the other 5 cycles.
  RC_ASSERT(plan_testing::row_cycles(plan->sender) ==
            std::max<std::uint32_t>(static_cast<std::uint32_t>(start) + count, 6));
  // The finalized receiver row selects the sender's physical tile at cycle 112.
  const Row executable = ok(finalize_point_receiver(plan->receivers[0], table[sender]));
  // Finalizing takes the physical tile, not the logical one. The select is at index 1 here but at
  // index 2 in the golden rows, since the executable row no longer has the leading 1.
  RC_ASSERT(executable[1] == delay_xpic(112, 0, table[sender]));
}

}  // namespace
}  // namespace vantor::exchange
