// Guards the timing that the kelvo multicast plans promise, read back by the row analyses: the
// payload interval of every sender row and the control cycles of every receiver row, at any
// offset. A control a cycle away from the route timing corrupts its transfer without any error.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "plan_support.hpp"
#include "support/plans.hpp"
#include "support/timing.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange {
namespace {

using fixtures::kelvo;
using fixtures::shifted;
using plan_testing::ok;

// A random kelvo multicast: sender, one to eight distinct receivers, any count, a schedule
// offset that keeps every receive cycle in range; with the cycle its payload starts at.
struct RandomPlan {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count, offset;
  std::uint32_t start_cycle;
  MulticastPlan plan;
};

RandomPlan random_plan() {
  RandomPlan p;
  p.sender = *rc::gen::inRange<std::uint16_t>(0, KELVO_TILE_COUNT);
  // Distinct receivers other than the sender (a loop of draws would not end while shrinking).
  p.receivers = *rc::gen::container<std::vector<std::uint16_t>>(
      *rc::gen::inRange<std::size_t>(1, 9), rc::gen::inRange<std::uint16_t>(0, KELVO_TILE_COUNT));
  std::set<std::uint16_t> chosen{p.sender};
  std::erase_if(p.receivers, [&](std::uint16_t r) { return !chosen.insert(r).second; });
  RC_PRE(!p.receivers.empty());
  p.count = *rc::gen::inRange<std::uint32_t>(1, MAX_TRANSFER_WORDS + 1);
  p.offset = *rc::gen::inRange<std::uint32_t>(0, 3800);
  const auto& table = kelvo().logical_to_physical();
  std::int32_t minimum = time_to_mux(table[p.sender], table[p.receivers.front()]);
  for (const auto r : p.receivers) {
    minimum = std::min(minimum, time_to_mux(table[p.sender], table[r]));
  }
  p.start_cycle = static_cast<std::uint32_t>(std::max(-minimum, 0)) + p.offset;
  auto plan = kelvo().multicast(p.sender, p.receivers, p.count, p.offset);
  RC_ASSERT(plan.has_value());
  p.plan = std::move(*plan);
  return p;
}

// An offset at which a row of `horizon` cycles can still be analysed without overflow.
std::uint32_t analysis_offset(std::uint32_t horizon) {
  return *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(0, 10000),
                         rc::gen::inRange<std::uint32_t>(0, 0xffffffff - horizon));
}

// The receive-side cycles that the multicast plan promises for one receiver.
struct PromisedReceive {
  std::uint32_t source, neutral, pointer, horizon;
};

PromisedReceive promised(std::uint32_t receive_cycle, std::uint32_t count, std::uint32_t phase) {
  const std::uint32_t horizon = receive_cycle + count + phase + 58;
  if (count <= 51) {
    return {receive_cycle + 1, receive_cycle + 1 + count, receive_cycle + 53 + phase, horizon};
  }
  if (count == 52) {
    return {receive_cycle + 1, receive_cycle + 53 + phase, receive_cycle + 52 + phase, horizon};
  }
  return {receive_cycle + 1, receive_cycle + 1 + count + phase, receive_cycle + 53 + phase,
          horizon};
}

RC_GTEST_PROP(PlanTiming, SenderRowSendsFromTheStartCycle, ()) {
  const auto p = random_plan();
  const std::uint32_t end = p.start_cycle + p.count;
  const auto timing = ok(sender_row_timing(p.plan.sender, 0));
  RC_ASSERT(timing == (SenderRowTiming{p.start_cycle, end, std::max(end, 6u)}));
  RC_ASSERT(ok(plan_event_cycles(p.plan.sender)) == std::max(end, 6u));
  const std::uint32_t o = analysis_offset(timing.horizon_cycles);
  RC_ASSERT(ok(sender_row_timing(p.plan.sender, o)) == shifted(timing, o));
}

RC_GTEST_PROP(PlanTiming, ReceiverRowsFollowTheTimingTable, ()) {
  const auto p = random_plan();
  const auto& table = kelvo().logical_to_physical();
  for (std::size_t i = 0; i < p.receivers.size(); ++i) {
    const std::uint32_t physical = table[p.receivers[i]];
    const std::uint32_t receive =
        p.start_cycle + static_cast<std::uint32_t>(time_to_mux(table[p.sender], physical));
    const PromisedReceive expected = promised(receive, p.count, (physical >> 6) * 2);
    const auto timing = ok(receive_row_timing(p.plan.receivers[i], 0));
    RC_ASSERT(timing.mode == ReceiveMode::Ordinary);
    RC_ASSERT(timing.source_cycles == expected.source);
    RC_ASSERT(timing.neutral_cycles == expected.neutral);
    RC_ASSERT(timing.pointer_cycles == expected.pointer);
    RC_ASSERT(timing.pointer_address == 0x50000u);
    RC_ASSERT(!timing.format_start_cycles && !timing.format_end_cycles);
    RC_ASSERT(timing.horizon_cycles == expected.horizon);
    RC_ASSERT(ok(plan_event_cycles(p.plan.receivers[i])) == expected.horizon);
    const std::uint32_t o = analysis_offset(timing.horizon_cycles);
    RC_ASSERT(ok(receive_row_timing(p.plan.receivers[i], o)) == shifted(timing, o));
  }
}

// offset_plan by an accepted number of cycles adds exactly that many cycles and analyses like
// the unshifted row placed that much later; a refused offset leaves the row unchanged.
RC_GTEST_PROP(PlanTiming, OffsetPlanShiftsTheAnalysis, ()) {
  const auto p = random_plan();
  const auto cycles = *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(0, 5000000),
                                      rc::gen::arbitrary<std::uint32_t>());
  Row sender = p.plan.sender;
  if (offset_plan(sender, cycles)) {
    RC_ASSERT(ok(plan_event_cycles(sender)) == ok(plan_event_cycles(p.plan.sender)) + cycles);
    RC_ASSERT(ok(sender_row_timing(sender, 0)) == ok(sender_row_timing(p.plan.sender, cycles)));
  } else {
    RC_ASSERT(sender == p.plan.sender);
  }
  for (const Row& original : p.plan.receivers) {
    Row row = original;
    if (offset_plan(row, cycles)) {
      RC_ASSERT(ok(plan_event_cycles(row)) == ok(plan_event_cycles(original)) + cycles);
      RC_ASSERT(ok(receive_row_timing(row, 0)) == ok(receive_row_timing(original, cycles)));
    } else {
      RC_ASSERT(row == original);
    }
  }
}

TEST(PlanTiming, LargestMulticastBeforeAndAfterOffsetting) {
  const auto plan = ok(kelvo().multicast(0, std::vector<std::uint16_t>{1, 2}, 4096, 0));
  Row sender = plan.sender;
  Row receiver = plan.receivers[0];
  EXPECT_EQ(plan_event_cycles(sender), 4127u);
  EXPECT_EQ(plan_event_cycles(receiver), 4157u);
  ASSERT_TRUE(offset_plan(sender, 524358).has_value());
  ASSERT_TRUE(offset_plan(receiver, 524358).has_value());
  EXPECT_EQ(plan_event_cycles(sender), 528485u);
  EXPECT_EQ(plan_event_cycles(receiver), 528515u);
}

}  // namespace
}  // namespace vantor::exchange
