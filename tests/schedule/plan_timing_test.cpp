// Guards the row analyses against the multicast plans of the kelvo board: the payload interval
// of every sender row and the control cycles of every receiver row, at any offset.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/topology.hpp"

namespace vantor::exchange {
namespace {

// Compares the timing read from planned multicast rows with formulas over tile positions, word
// count and schedule offset. One test pins exact cycle totals for a 4096-word transfer, before and
// after an offset is written into the rows themselves. The property test derives a start cycle
// from the mux times, predicts each receiver's control cycles from it, and requires that reading a
// row at an offset equals moving its offset-0 timing by that offset.
const Topology& kelvo() {
  static const Topology topology = Topology::kelvo();
  return topology;
}

TEST(PlanTiming, LargestMulticastBeforeAndAfterOffsetting) {
  const std::vector<std::uint16_t> receivers{1, 2};
  auto plan = kelvo().multicast(0, receivers, 4096, 0);
  ASSERT_TRUE(plan);
  // The payload starts at cycle 31 and ends at 31 + 4096 = 4127.
  EXPECT_EQ(plan_event_cycles(plan->sender), 4127u);
  EXPECT_EQ(plan_event_cycles(plan->receivers[0]), 4157u);
  ASSERT_TRUE(offset_plan(plan->sender, 524358));
  ASSERT_TRUE(offset_plan(plan->receivers[0], 524358));
  EXPECT_EQ(plan_event_cycles(plan->sender), 528485u);
  EXPECT_EQ(plan_event_cycles(plan->receivers[0]), 528515u);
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
  // At 52 words and phase 0 the teardown would fall on the pointer's cycle, receive_cycle + 53, so
  // the pointer moves one cycle earlier. From here up the phase delays the teardown too.
  if (count == 52) {
    return {receive_cycle + 1, receive_cycle + 53 + phase, receive_cycle + 52 + phase, horizon};
  }
  return {receive_cycle + 1, receive_cycle + 1 + count + phase, receive_cycle + 53 + phase,
          horizon};
}

ReceiveRowTiming shifted(ReceiveRowTiming timing, std::uint32_t offset) {
  // Only the cycles move; each event keeps its instruction word, and the pointer address stays as
  // it is.
  for (ReceiveEvent& e : timing.events) {
    e.cycles += offset;
  }
  for (auto* value : {&timing.neutral_cycles, &timing.source_cycles, &timing.format_start_cycles,
                      &timing.format_end_cycles, &timing.pointer_cycles}) {
    if (*value) {
      **value += offset;
    }
  }
  timing.horizon_cycles += offset;
  return timing;
}

RC_GTEST_PROP(PlanTimingProperty, RowsKeepThePlansPromisesAtAnyOffset, ()) {
  const auto sender = *rc::gen::inRange<std::uint16_t>(0, KELVO_TILE_COUNT);
  // Distinct receivers other than the sender (a loop of draws would not end while shrinking).
  auto receivers = *rc::gen::container<std::vector<std::uint16_t>>(
      *rc::gen::inRange<std::size_t>(1, 9), rc::gen::inRange<std::uint16_t>(0, KELVO_TILE_COUNT));
  std::set<std::uint16_t> chosen{sender};
  // The set starts with the sender, so a failed insert drops both duplicates and the sender
  // itself.
  std::erase_if(receivers, [&](std::uint16_t r) { return !chosen.insert(r).second; });
  RC_PRE(!receivers.empty());
  const auto count = *rc::gen::inRange<std::uint32_t>(1, MAX_TRANSFER_WORDS + 1);
  const auto schedule_offset = *rc::gen::inRange<std::uint32_t>(0, 3800);
  const auto plan = kelvo().multicast(sender, receivers, count, schedule_offset);
  RC_ASSERT(plan.has_value());

  const std::uint32_t source_physical = *kelvo().physical(sender);
  std::vector<std::int32_t> mux;
  for (std::uint16_t r : receivers) {
    mux.push_back(time_to_mux(source_physical, *kelvo().physical(r)));
  }
  const std::int32_t minimum = *std::min_element(mux.begin(), mux.end());
  // Delays the send until no receive cycle is negative: with a minimum of -31 and a schedule
  // offset of 10, start is 41 and that receiver's cycle is 10.
  const std::uint32_t start = static_cast<std::uint32_t>(std::max(-minimum, 0)) + schedule_offset;

  // The bound leaves 0x100000 cycles below the 32-bit limit, because an offset that overflows the
  // horizon is an error.
  const auto offset = *rc::gen::inRange<std::uint32_t>(0, 0xfff00000);
  // Parenthesized: std::expected comparisons do not decompose.
  RC_ASSERT((sender_row_timing(plan->sender, 0) ==
             SenderRowTiming{start, start + count, std::max(start + count, 6u)}));
  RC_ASSERT((plan_event_cycles(plan->sender) == std::max(start + count, 6u)));
  // The floor of 6 applies before the offset: a send ending at cycle 3 gives 6, and 16 at offset
  // 10.
  RC_ASSERT((sender_row_timing(plan->sender, offset) ==
             SenderRowTiming{start + offset, start + count + offset,
                             std::max(start + count, 6u) + offset}));

  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const auto receive_cycle =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(start) + mux[i]);
    // Two cycles for each full 64 in the physical number, so 130 gives 4.
    const std::uint32_t phase =
        (static_cast<std::uint32_t>(*kelvo().physical(receivers[i])) >> 6) * 2;
    const PromisedReceive expected = promised(receive_cycle, count, phase);
    const auto timing = receive_row_timing(plan->receivers[i], 0);
    RC_ASSERT(timing.has_value());
    RC_ASSERT(timing->mode == ReceiveMode::Ordinary);
    RC_ASSERT(timing->source_cycles == expected.source);
    RC_ASSERT(timing->neutral_cycles == expected.neutral);
    RC_ASSERT(timing->pointer_cycles == expected.pointer);
    RC_ASSERT(timing->pointer_address == 0x50000u);
    RC_ASSERT(timing->horizon_cycles == expected.horizon);
    RC_ASSERT((plan_event_cycles(plan->receivers[i]) == expected.horizon));
    const bool same = receive_row_timing(plan->receivers[i], offset) == shifted(*timing, offset);
    RC_ASSERT(same);
  }
}

}  // namespace
}  // namespace vantor::exchange
