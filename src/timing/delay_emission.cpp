// Idle delays and timed receive controls appended to a tile's instruction stream.
#include <algorithm>
#include <cassert>

#include "timing/event_groups.hpp"
#include "vantor/exchange/emit.hpp"
#include "vantor/exchange/word_layout.hpp"

namespace vantor::exchange {

namespace lay = layout;

namespace {

// The longest idle time that one DELAY word covers.
constexpr std::uint32_t MAXIMUM_DELAY_CYCLES = lay::delay::cycles.max() + 1;
// The field stores cycles minus one, so its largest value 0x7FFFF stands for 0x80000 cycles. The
// assertion stops the build if the layout changes.
static_assert(MAXIMUM_DELAY_CYCLES == 0x80000);
// The longest interval that one SENDPICP covers.
constexpr std::uint32_t MAXIMUM_SEND_CONTROL_CYCLES = lay::send_pic_pair::count_minus_one.max() + 1;
static_assert(MAXIMUM_SEND_CONTROL_CYCLES == 64);

// Appends one DELAY of `cycles` (1..0x80000) cycles.
void push_delay(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                std::uint32_t cycles) {
  // The subtraction would wrap for zero cycles, so callers pass at least 1.
  words.push_back(delay(cycles - 1));
  event_cycles += cycles;
}

// A vector's length is also the index of its next word, so parity 0 means that the next word lands
// on an even index.
bool has_parity(std::size_t length, std::uint32_t parity) {
  return length % 2 == parity;
}

// Emits a same-cycle PIC/XPIC pair as a SENDPICP that sends nothing and covers the cycles up
// to the next event's issue (at most 64).
Result<void> append_control_pair(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                 std::span<const ReceiveEvent> group,
                                 std::optional<std::uint32_t> next_cycles,
                                 std::uint32_t horizon_cycles, bool align) {
  const std::uint32_t cycles = group.front().cycles;
  // The pair is issued one cycle before it takes effect, and cycle 0 has no cycle before it.
  if (cycles == 0) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveControlAtPhaseEntry));
  }
  const std::uint32_t instruction_start = cycles - 1;
  // With `align`, the idle time is split so that the two-word instruction begins on an even index.
  const auto brought = align ? append_plain_delay_aligned(words, event_cycles, instruction_start, 0)
                             : append_plain_delay(words, event_cycles, instruction_start);
  if (!brought) {
    return brought;
  }
  // The next control also needs its issue cycle, so the pair may cover time only up to one cycle
  // before that event. After the last group the horizon is the limit.
  const std::uint32_t next_start =
      next_cycles ? (*next_cycles == 0 ? 0 : *next_cycles - 1) : horizon_cycles;
  // Rules out a wrapped subtraction in the next step.
  if (next_start < event_cycles) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveControlOrder));
  }
  // For a pair at 100 and a next event at 130, issue is at 99 and the advance is 129 - 99 = 30.
  // With the next event at 300 the advance is cut to 64, and later delays cover the rest.
  const std::uint32_t advance = std::min(next_start - event_cycles, MAXIMUM_SEND_CONTROL_CYCLES);
  // The count is stored minus one, so an interval of zero cycles has no encoding.
  if (advance == 0) {
    return fail(ExchangeError::Schedule(ScheduleReason::EmptySendpicpInterval));
  }
  const auto pair =
      encode_send_control_pair(advance - 1, 0, layout::send_control::NO_DIRECTION, group);
  if (!pair) {
    return fail(pair.error());
  }
  words.push_back((*pair)[0]);
  words.push_back((*pair)[1]);
  event_cycles += advance;
  return {};
}

// Emits one control as its DELAY PIC/XPIC word, timed to end exactly at the event's cycle.
Result<void> append_timed_control(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                  const ReceiveEvent& event) {
  if (event.cycles < event_cycles) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveEventOrder));
  }
  // The control needs at least one cycle of its own, so it cannot end on the cycle already
  // reached.
  if (event.cycles == event_cycles) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveControlIssueInterval));
  }
  // Empty for an instruction that cannot be timed, which is reported as an error.
  const auto maximum = maximum_timed_instruction_advance(event.instruction);
  if (!maximum) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveTimedEvent));
  }
  // Plain delays take only the part that the control cannot cover itself. If the maximum were 400,
  // an event at 1000 reached from cycle 0 would get delays up to 600 and a control of 400.
  if (event.cycles - event_cycles > *maximum) {
    if (auto waited = append_plain_delay(words, event_cycles, event.cycles - *maximum); !waited) {
      return waited;
    }
  }
  std::uint32_t instruction = event.instruction;
  // Measured after any delay, so the advance lies between 1 and the maximum.
  if (auto set = set_instruction_advance(instruction, event.cycles - event_cycles); !set) {
    return set;
  }
  words.push_back(instruction);
  event_cycles = event.cycles;
  return {};
}

}  // namespace

// Appends nothing when the target is already reached, and refuses a target in the past. A distance
// of 0x80001 gives a DELAY of 0x80000 and one of 1.
Result<void> append_plain_delay(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                std::uint32_t target_cycles) {
  if (target_cycles < event_cycles) {
    return fail(ExchangeError::Schedule(ScheduleReason::PlanDelayOrder));
  }
  std::uint32_t remaining = target_cycles - event_cycles;
  while (remaining > 0) {
    const std::uint32_t chunk = std::min(remaining, MAXIMUM_DELAY_CYCLES);
    push_delay(words, event_cycles, chunk);
    remaining -= chunk;
  }
  return {};
}

// Reaches the target like append_plain_delay, but also leaves words.size() with the requested
// parity, using one DELAY more than needed if that is what it takes. The checks come before the
// first push, so a refusal leaves `words` and `event_cycles` unchanged.
Result<void> append_plain_delay_aligned(std::vector<std::uint32_t>& words,
                                        std::uint32_t& event_cycles, std::uint32_t target_cycles,
                                        std::uint32_t word_parity) {
  if (target_cycles < event_cycles) {
    return fail(ExchangeError::Schedule(ScheduleReason::PlanDelayOrder));
  }
  const auto misaligned =
      fail(ExchangeError::Schedule(ScheduleReason::SendpicpInstructionAlignment));
  if (word_parity > 1) {
    return misaligned;
  }
  const std::uint32_t distance = target_cycles - event_cycles;
  // A DELAY takes at least one cycle, so with no time to fill the parity cannot be corrected.
  if (distance == 0) {
    return has_parity(words.size(), word_parity) ? Result<void>{} : misaligned;
  }
  // Rounds up by way of the remainder, since adding to `distance` first could overflow.
  const std::uint32_t minimum_words =
      distance / MAXIMUM_DELAY_CYCLES + (distance % MAXIMUM_DELAY_CYCLES != 0 ? 1 : 0);
  std::uint32_t delay_words = minimum_words;
  if (!has_parity(words.size() + delay_words, word_parity)) {
    delay_words += 1;
  }
  // Each word must cover at least one cycle: a distance of 1 that needs two words is refused.
  if (distance < delay_words) {
    return misaligned;
  }
  // Early words as long as possible, leaving one cycle for each later word.
  std::uint32_t remaining = distance;
  // A distance of 10 in two words becomes 9 and 1; 0x80001 in three words becomes 0x7FFFF, 1 and
  // 1.
  for (std::uint32_t k = delay_words; k >= 1; --k) {
    const std::uint32_t chunk = std::min(remaining - (k - 1), MAXIMUM_DELAY_CYCLES);
    push_delay(words, event_cycles, chunk);
    remaining -= chunk;
  }
  assert(remaining == 0 && has_parity(words.size(), word_parity));
  return {};
}

// Expects events in ascending cycles, as groups are found by comparing neighbours. An error can
// leave the words of earlier groups in `words`, so callers must discard the vector on failure.
Result<void> append_receive_events(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                   std::span<const ReceiveEvent> events,
                                   std::uint32_t horizon_cycles, bool align_control_pairs) {
  std::size_t cursor = 0;
  while (cursor < events.size()) {
    const std::span<const ReceiveEvent> group = detail::event_group(events, cursor);
    const std::size_t next = cursor + group.size();
    // Needed only by a pair, whose length depends on when the following group has to issue.
    const std::optional<std::uint32_t> next_cycles =
        next < events.size() ? std::optional(events[next].cycles) : std::nullopt;
    Result<void> step;
    if (group.size() == 1) {
      step = append_timed_control(words, event_cycles, group.front());
    } else if (group.size() == 2) {
      step = append_control_pair(words, event_cycles, group, next_cycles, horizon_cycles,
                                 align_control_pairs);
    } else {
      // Outside the contract (callers validate first); refused rather than mis-emitted.
      step = fail(ExchangeError::Schedule(ScheduleReason::IncompatibleSimultaneousReceiveControls));
    }
    if (!step) {
      return step;
    }
    cursor = next;
  }
  // Fills the time after the last control. If the controls have already run past the horizon, this
  // call reports the error.
  return append_plain_delay(words, event_cycles, horizon_cycles);
}

// Compares only the form and the value, so the length of the control's delay does not matter.
bool is_neutral_mux_teardown(std::uint32_t instruction) {
  return lay::delay_xpic::form.is(instruction) &&
         lay::delay_xpic::value.get(instruction) == TILE_MUX_EXCHANGE;
}

}  // namespace vantor::exchange
