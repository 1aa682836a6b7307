// Guards the timing that plan rows promise, read back by the row analyses: a row whose controls
// land a cycle away from the route timing corrupts its transfer without any error.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "plan_support.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange {
namespace {

using plan_testing::ok;

// A random kelvo multicast: sender, one to eight receivers, any count, a schedule offset that
// keeps every receive cycle in range.
struct RandomPlan {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count, offset;
  std::uint32_t start_cycle;
  MulticastPlan plan;
};

const Topology& kelvo() {
  static const Topology topology = Topology::kelvo();
  return topology;
}

RandomPlan random_plan() {
  RandomPlan p;
  p.sender = *rc::gen::inRange<std::uint16_t>(0, 1472);
  p.receivers = plan_testing::distinct_receivers(p.sender, *rc::gen::inRange<std::size_t>(1, 9));
  p.count = *rc::gen::inRange<std::uint32_t>(1, 4149);
  p.offset = *rc::gen::inRange<std::uint32_t>(0, 3800);
  const auto& table = kelvo().logical_to_physical();
  std::int32_t minimum = std::numeric_limits<std::int32_t>::max();
  for (const auto r : p.receivers) {
    minimum = std::min(minimum, time_to_mux(table[p.sender], table[r]));
  }
  p.start_cycle = static_cast<std::uint32_t>(std::max(-minimum, 0)) + p.offset;
  auto plan = kelvo().multicast(p.sender, p.receivers, p.count, p.offset);
  RC_ASSERT(plan.has_value());
  p.plan = std::move(*plan);
  return p;
}

ReceiveRowTiming shifted(ReceiveRowTiming timing, std::uint32_t by) {
  for (auto& event : timing.events) {
    event.cycles += by;
  }
  for (auto* value : {&timing.neutral_cycles, &timing.source_cycles, &timing.format_start_cycles,
                      &timing.format_end_cycles, &timing.pointer_cycles}) {
    if (*value) {
      **value += by;
    }
  }
  timing.horizon_cycles += by;
  return timing;
}

SenderRowTiming shifted(SenderRowTiming timing, std::uint32_t by) {
  return {timing.start_cycles + by, timing.end_cycles + by, timing.horizon_cycles + by};
}

// An offset at which a row of `horizon` cycles can still be analysed without overflow.
std::uint32_t analysis_offset(std::uint32_t horizon) {
  return *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(0, 10000),
                         rc::gen::inRange<std::uint32_t>(0, 0xffffffff - horizon));
}

RC_GTEST_PROP(PlanTiming, SenderRowSendsFromTheStartCycle, ()) {
  const auto p = random_plan();
  const auto timing = ok(sender_row_timing(p.plan.sender, 0));
  RC_ASSERT(timing.start_cycles == p.start_cycle);
  RC_ASSERT(timing.end_cycles == p.start_cycle + p.count);
  RC_ASSERT(ok(plan_event_cycles(p.plan.sender)) == std::max(p.start_cycle + p.count, 6u));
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
    const std::uint32_t phase = (physical >> 6) * 2;
    const auto timing = ok(receive_row_timing(p.plan.receivers[i], 0));
    RC_ASSERT(timing.mode == ReceiveMode::Ordinary);
    RC_ASSERT(timing.source_cycles == receive + 1);
    std::uint32_t neutral = receive + 1 + p.count + phase;
    std::uint32_t pointer = receive + 53 + phase;
    if (p.count <= 51) {
      neutral = receive + 1 + p.count;
    } else if (p.count == 52) {
      neutral = receive + 53 + phase;
      pointer = receive + 52 + phase;
    }
    RC_ASSERT(timing.neutral_cycles == neutral);
    RC_ASSERT(timing.pointer_cycles == pointer);
    RC_ASSERT(timing.pointer_address == 0x50000u);
    RC_ASSERT(!timing.format_start_cycles && !timing.format_end_cycles);
    RC_ASSERT(timing.horizon_cycles == receive + p.count + phase + 58);
    RC_ASSERT(ok(plan_event_cycles(p.plan.receivers[i])) == timing.horizon_cycles);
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

TEST(PlanTiming, OffsetLargeMulticastRows) {
  const std::vector<std::uint16_t> receivers = {1, 2};
  const auto plan = ok(Topology::kelvo().multicast(0, receivers, 4096, 0));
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
