// Timing analyses of sender and receiver rows, and the rule for simultaneous receive controls.
#include "vantor/exchange/row_timing.hpp"

#include <algorithm>
#include <ostream>

#include "timing/row_timing_into.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "words/checked.hpp"
#include "words/debug_text.hpp"

namespace vantor::exchange {

namespace lay = layout;
using detail::checked_add;

namespace {

using K = ReceiveEventKind;

// Index of the row's first return word, if any.
std::optional<std::size_t> return_index(const Row& row) {
  // The search stops at the first return word, so the callers never time what stands after it.
  // They turn an absent return into their own error.
  const auto it = std::find(row.begin(), row.end(), RETURN_INSTRUCTION);
  if (it == row.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(it - row.begin());
}

// The kind of an XPIC control, from its paired flag and mux value.
K xpic_kind(std::uint32_t paired, std::uint32_t mux) {
  // The mux value alone decides neutral or source, and the paired flag alone decides paired or
  // ordinary, so the two tests combine freely into four kinds.
  const bool neutral = mux == TILE_MUX_EXCHANGE;
  if (paired == lay::delay_xpic::PAIRED_SELECTOR) {
    return neutral ? K::PairedNeutral : K::PairedSource;
  }
  return neutral ? K::OrdinaryNeutral : K::OrdinarySource;
}

// The kind of a PIC control, from its selector.
K pic_kind(std::uint32_t selector) {
  // A selector other than FORMAT_SELECTOR counts as a pointer; no selector is refused here.
  return selector == lay::delay_pic::FORMAT_SELECTOR ? K::Format : K::Pointer;
}

// Collects the events of a receiver row and its horizon; fails on overflow only.
Result<std::uint32_t> collect_receive_events(const Row& row, std::size_t end,
                                             std::uint32_t schedule_offset,
                                             std::vector<ReceiveEvent>& events) {
  const auto overflow = ExchangeError::Schedule(ScheduleReason::ReceiveEventHorizonOverflow);
  // The clock starts at the offset, so the recorded cycles and the returned horizon already
  // include it.
  std::uint32_t cycles = schedule_offset;
  // Word 0 is the entry sync, which receive_row_timing_into has checked, and it adds no time.
  std::size_t cursor = 1;
  while (cursor < end) {
    const std::uint32_t w = row[cursor];
    // Pairs are tested first because they take two words, and the second is data that must not be
    // classified as an instruction.
    if (is_send_control_pair(w)) {
      // The pair stands before the return word, so its payload word is inside the row.
      const std::uint32_t payload = row[cursor + 1];
      // Both controls of a pair take effect one cycle after the pair begins, whatever its length.
      // With the clock at 10 and an advance of 5, the events fall at 11 and the clock moves on to
      // 15.
      const auto effect = checked_add(cycles, 1);
      if (!effect) {
        return fail(overflow);
      }
      const std::uint32_t xpic = lay::send_pic_pair::payload_xpic.get(payload);
      const std::uint32_t paired = lay::delay_xpic::selector.get(xpic);
      const std::uint32_t mux = lay::delay_xpic::value.get(xpic);
      const std::uint32_t selector = lay::send_pic_pair::pic_selector.get(w);
      const std::uint32_t value = lay::send_pic_pair::payload_pic.get(payload);
      // The two halves are rebuilt as separate delay words, so fill_control_cycles can read each
      // event through the same delay layouts wherever it came from. They share one cycle, the XPIC
      // event first.
      events.push_back({*effect, delay_xpic(0, paired, mux), xpic_kind(paired, mux)});
      events.push_back({*effect, delay_pic(0, selector, value), pic_kind(selector)});
      const auto next = checked_add(cycles, instruction_advance(w));
      if (!next) {
        return fail(overflow);
      }
      cycles = *next;
      // Steps over the payload word as well, which has no advance of its own.
      cursor += 2;
      continue;
    }
    const auto next = checked_add(cycles, instruction_advance(w));
    if (!next) {
      return fail(overflow);
    }
    // The clock moves before the event is recorded, since the control of a delay word takes effect
    // when its delay ends. At clock 10, a cycles field of 4 advances by 5 and puts the event at
    // 15.
    cycles = *next;
    if (lay::delay_pic::form.is(w)) {
      events.push_back({cycles, w, pic_kind(lay::delay_pic::selector.get(w))});
    } else if (lay::delay_xpic::form.is(w)) {
      events.push_back(
          {cycles, w, xpic_kind(lay::delay_xpic::selector.get(w), lay::delay_xpic::value.get(w))});
    }
    cursor += 1;
  }
  return cycles;
}

// Sets `slot` to `cycles`, failing with `reason` when it is already set.
Result<void> set_once(std::optional<std::uint32_t>& slot, std::uint32_t cycles,
                      ScheduleReason reason) {
  // An equal cycle value is refused too: the rule is one control of each sort per row, not one
  // distinct time.
  if (slot) {
    return fail(ExchangeError::Schedule(reason));
  }
  slot = cycles;
  return {};
}

// Fills the optional cycle values of `timing` from its events, in event order.
Result<void> fill_control_cycles(ReceiveRowTiming& timing) {
  // Relies on the optional fields being empty on entry, because a value left from an earlier row
  // would read as a duplicate.
  for (const ReceiveEvent& e : timing.events) {
    Result<void> step;
    switch (e.kind) {
      // Ordinary and paired sources share one slot, so a row holding one of each fails as having
      // multiple sources. The neutral kinds below share theirs in the same way.
      case K::OrdinarySource:
      case K::PairedSource:
        step = set_once(timing.source_cycles, e.cycles, ScheduleReason::MultipleReceiveSources);
        break;
      case K::OrdinaryNeutral:
      case K::PairedNeutral:
        step = set_once(timing.neutral_cycles, e.cycles, ScheduleReason::MultipleReceiveTeardowns);
        break;
      case K::Pointer:
        // The address doubles as the mark that a pointer was seen; it and pointer_cycles are set
        // together.
        if (timing.pointer_address) {
          return fail(ExchangeError::Schedule(ScheduleReason::MultipleReceivePointers));
        }
        timing.pointer_cycles = e.cycles;
        // The address is four times the value field, so a value of 10 gives 40.
        timing.pointer_address = lay::delay_pic::value.get(e.instruction) * 4;
        break;
      case K::Format: {
        const std::uint32_t value = lay::delay_pic::value.get(e.instruction);
        // Values 1 and 2 both open the format and fill the same slot, so a row with a 1 and a 2
        // fails as a second start. Value 0 closes it, and other values are refused.
        if (value == 1 || value == 2) {
          step = set_once(timing.format_start_cycles, e.cycles,
                          ScheduleReason::MultiplePairedFormatStarts);
        } else if (value == 0) {
          step = set_once(timing.format_end_cycles, e.cycles,
                          ScheduleReason::MultiplePairedFormatEnds);
        } else {
          return fail(ExchangeError::Schedule(ScheduleReason::PairedReceiveFormatValue));
        }
        break;
      }
    }
    // Stops at the first failing event, so the reason reported is that of the earliest offender in
    // event order.
    if (!step) {
      return step;
    }
  }
  return {};
}

}  // namespace

// Adds up the advances of the whole span, from word 0 and without stopping at a return word. An
// empty span gives 0.
Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> row) {
  std::uint32_t cycles = 0;
  std::size_t cursor = 0;
  while (cursor < row.size()) {
    const auto next = checked_add(cycles, instruction_advance(row[cursor]));
    if (!next) {
      return fail(ExchangeError::Schedule(ScheduleReason::PlanEventHorizonOverflow));
    }
    cycles = *next;
    // The payload of a pair is skipped, not timed. If the pair's first word ends the span, the
    // cursor passes the end and the loop stops without reading further.
    cursor += is_send_control_pair(row[cursor]) ? 2 : 1;
  }
  return cycles;
}

Result<SenderRowTiming> sender_row_timing(const Row& row, std::uint32_t schedule_offset) {
  if (row[0] != ROW_ENTRY_SYNC_INSTRUCTION) {
    return fail(ExchangeError::Schedule(ScheduleReason::SenderRowEntry));
  }
  const auto end = return_index(row);
  if (!end) {
    return fail(ExchangeError::Schedule(ScheduleReason::SenderRowReturn));
  }
  // Times are absolute, as in the receive analysis. With an offset of 100, a delay advancing 5 and
  // then a send advancing 8, start is 105 and finish is 113.
  std::uint32_t cycles = schedule_offset;
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> finish;
  for (std::size_t i = 1; i < *end; ++i) {
    const auto next = checked_add(cycles, instruction_advance(row[i]));
    if (!next) {
      return fail(ExchangeError::Schedule(ScheduleReason::SenderEventHorizonOverflow));
    }
    if (is_payload_send(row[i])) {
      // Start keeps the beginning of the first payload send, while finish moves to the end of each
      // later one, so delays between sends lie inside the interval.
      if (!start) {
        start = cycles;
      }
      finish = *next;
    }
    cycles = *next;
  }
  // A row without a payload send has no interval to report and is an error, even when its delays
  // are valid.
  if (!start || !finish) {
    return fail(ExchangeError::Schedule(ScheduleReason::SenderPayload));
  }
  // The last member is the clock at the return word, so it also counts delays after the final send
  // and can exceed finish.
  return SenderRowTiming{*start, *finish, cycles};
}

Result<ReceiveRowTiming> receive_row_timing(const Row& row, std::uint32_t schedule_offset) {
  ReceiveRowTiming timing;
  if (auto filled = detail::receive_row_timing_into(row, schedule_offset, timing); !filled) {
    return fail(filled.error());
  }
  return timing;
}

Result<void> detail::receive_row_timing_into(const Row& row, std::uint32_t schedule_offset,
                                             ReceiveRowTiming& timing) {
  if (row[0] != ROW_ENTRY_SYNC_INSTRUCTION) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveRowEntry));
  }
  const auto end = return_index(row);
  if (!end) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveRowReturn));
  }
  // The buffer must be taken out before the reset below, which would otherwise replace it; clear()
  // then drops the old events but keeps the capacity.
  std::vector<ReceiveEvent> events = std::move(timing.events);  // its buffer, used again
  events.clear();
  // Empties every optional field, which fill_control_cycles needs in order to tell a first control
  // from a repeated one.
  timing = ReceiveRowTiming{};
  timing.events = std::move(events);
  timing.events.reserve(row.size());  // at most one event per word
  const auto horizon = collect_receive_events(row, *end, schedule_offset, timing.events);
  if (!horizon) {
    return fail(horizon.error());
  }
  timing.horizon_cycles = *horizon;
  if (auto filled = fill_control_cycles(timing); !filled) {
    return fail(filled.error());
  }
  // A format start or any paired XPIC control makes the row paired. A format end alone does not,
  // so such a row is still judged by the ordinary rule.
  const bool paired = timing.format_start_cycles.has_value() ||
                      std::any_of(timing.events.begin(), timing.events.end(), [](const auto& e) {
                        return e.kind == K::PairedSource || e.kind == K::PairedNeutral;
                      });
  if (paired) {
    timing.mode = ReceiveMode::Paired64;
    // Paired rows need both ends of the format; a missing source or neutral control is not an
    // error in this mode.
    if (!timing.format_start_cycles || !timing.format_end_cycles) {
      return fail(ExchangeError::Schedule(ScheduleReason::IncompletePairedReceiveFormat));
    }
  } else {
    timing.mode = ReceiveMode::Ordinary;
    // Ordinary rows need the mux both set to a source and returned to neutral.
    if (!timing.source_cycles || !timing.neutral_cycles) {
      return fail(ExchangeError::Schedule(ScheduleReason::IncompleteOrdinaryReceiveMux));
    }
  }
  return {};
}

// One instruction can carry one PIC and one XPIC control, in either order, as
// encode_send_control_pair does. Two of the same family cannot share a cycle.
bool receive_events_can_share_instruction(const ReceiveEvent& left, const ReceiveEvent& right) {
  return left.cycles == right.cycles &&
         ((is_pic(left.kind) && is_xpic(right.kind)) || (is_xpic(left.kind) && is_pic(right.kind)));
}

// Expects events sorted by cycles, since partition_point searches by halving and the groups come
// from neighbours. Cycles 5, 5, 9 form a group of two and a group of one. An empty span passes.
Result<void> validate_receive_events(std::span<const ReceiveEvent> events) {
  auto cursor = events.begin();
  while (cursor != events.end()) {
    const std::uint32_t cycles = cursor->cycles;
    const auto group_end = std::partition_point(
        cursor, events.end(), [cycles](const ReceiveEvent& e) { return e.cycles <= cycles; });
    const auto size = group_end - cursor;
    // The size is tested before cursor[1] is read, so a group of one never looks past its end.
    if (size > 2 || (size == 2 && !receive_events_can_share_instruction(cursor[0], cursor[1]))) {
      return fail(ExchangeError::Schedule(ScheduleReason::IncompatibleSimultaneousReceiveControls));
    }
    cursor = group_end;
  }
  return {};
}

std::string to_string(const SenderRowTiming& timing) {
  return "SenderRowTiming { start_cycles: " + std::to_string(timing.start_cycles) +
         ", end_cycles: " + std::to_string(timing.end_cycles) +
         ", horizon_cycles: " + std::to_string(timing.horizon_cycles) + " }";
}

std::string to_string(const ReceiveRowTiming& timing) {
  using detail::optional_text;
  // The pointer address is printed in hex through the true flag, so 40 shows as Some(0x00000028);
  // the cycle values stay decimal.
  return "ReceiveRowTiming { mode: " + std::string(to_string(timing.mode)) + ", events: " +
         detail::list_text(std::span<const ReceiveEvent>(timing.events),
                           [](const ReceiveEvent& e) { return to_string(e); }) +
         ", neutral_cycles: " + optional_text(timing.neutral_cycles) +
         ", source_cycles: " + optional_text(timing.source_cycles) +
         ", format_start_cycles: " + optional_text(timing.format_start_cycles) +
         ", format_end_cycles: " + optional_text(timing.format_end_cycles) +
         ", pointer_cycles: " + optional_text(timing.pointer_cycles) +
         ", horizon_cycles: " + std::to_string(timing.horizon_cycles) +
         ", pointer_address: " + optional_text(timing.pointer_address, true) + " }";
}

// Row words are printed in hex, the cycles in decimal.
std::string to_string(const ScheduledSenderRow& sender) {
  return "ScheduledSenderRow { row: " +
         detail::list_text(std::span<const std::uint32_t>(sender.row), detail::hex_word) +
         ", start_cycles: " + std::to_string(sender.start_cycles) +
         ", end_cycles: " + std::to_string(sender.end_cycles) + " }";
}

std::ostream& operator<<(std::ostream& out, const SenderRowTiming& timing) {
  return out << to_string(timing);
}
std::ostream& operator<<(std::ostream& out, const ReceiveRowTiming& timing) {
  return out << to_string(timing);
}
std::ostream& operator<<(std::ostream& out, const ScheduledSenderRow& sender) {
  return out << to_string(sender);
}

}  // namespace vantor::exchange
