// Receive windows of receiver rows placed at a schedule offset.
#include <algorithm>

#include "schedule/receive_window.hpp"
#include "schedule/rules.hpp"
#include "vantor/exchange/schedule.hpp"
#include "words/checked.hpp"

namespace vantor::exchange {

using detail::checked_add;

namespace {

using K = ReceiveEventKind;

// A half-open range of cycles, from start up to but not including end, used below for both mux
// intervals and payload intervals. Eight cycles from 10 are 10 and 18, so 18 is the first cycle
// outside.
struct SourceInterval {
  std::uint32_t start;
  std::uint32_t end;
};

// The interval during which the incoming mux selects this receive's source.
Result<SourceInterval> source_interval(const ReceiveRowTiming& timing,
                                       std::uint32_t received_words) {
  // A paired row takes its interval from its format events, so received_words plays no part here
  // and both format cycles must be present.
  if (timing.mode == ReceiveMode::Paired64) {
    if (!timing.format_start_cycles) {
      return fail(ExchangeError::Schedule(ScheduleReason::PairedReceiveFormatStart));
    }
    if (!timing.format_end_cycles) {
      return fail(ExchangeError::Schedule(ScheduleReason::PairedReceiveFormatEnd));
    }
    const std::uint32_t format_start = *timing.format_start_cycles;
    const std::uint32_t format_end = *timing.format_end_cycles;
    // Whichever of source selection and format start comes first opens the interval: source 12
    // with format start 10 gives 10. A row without a source cycle opens at its format start.
    const std::uint32_t start =
        timing.source_cycles ? std::min(*timing.source_cycles, format_start) : format_start;
    // A missing neutral cycle falls back to the format end, and the later of the two closes the
    // interval: neutral 30 with format end 28 gives 30.
    const std::uint32_t end = std::max(timing.neutral_cycles.value_or(format_end), format_end);
    return SourceInterval{start, end};
  }
  if (!timing.source_cycles) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveSourceTiming));
  }
  // An ordinary row keeps its source selected for one cycle per received word, so zero words give
  // an empty interval.
  const auto end = checked_add(*timing.source_cycles, received_words);
  if (!end) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveSourceTimingOverflow));
  }
  return SourceInterval{*timing.source_cycles, *end};
}

// The interval during which the received words are written: from the first write, which
// follows the pointer control by the row's payload lead.
Result<SourceInterval> payload_interval(const ReceiveRowTiming& timing,
                                        std::uint32_t received_words) {
  if (!timing.pointer_cycles) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceivePointerEvent));
  }
  // Both additions are checked, the second only when the first succeeded, and an overflow in
  // either gives the same error.
  const auto start =
      checked_add(*timing.pointer_cycles, detail::payload_lead(timing.mode, received_words));
  const auto end = start ? checked_add(*start, received_words) : std::nullopt;
  if (!end) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceivePayloadTimingOverflow));
  }
  return SourceInterval{*start, *end};
}

// `timing` without its events.
ReceiveRowTiming without_events(const ReceiveRowTiming& timing) {
  // Each field is copied by name, so a cycle field added to the row timing must be added here too,
  // or the moved timing would hold its default.
  return ReceiveRowTiming{
      .mode = timing.mode,
      .events = {},
      .neutral_cycles = timing.neutral_cycles,
      .source_cycles = timing.source_cycles,
      .format_start_cycles = timing.format_start_cycles,
      .format_end_cycles = timing.format_end_cycles,
      .pointer_cycles = timing.pointer_cycles,
      .horizon_cycles = timing.horizon_cycles,
      .pointer_address = timing.pointer_address,
  };
}

}  // namespace

// Moves every cycle of a copy by the same offset, so the distances between events stay as they
// were. The mode and pointer address are not times and keep their values. One overflowing cycle
// fails the whole move.
Result<ReceiveRowTiming> receive_row_timing_from_base(const ReceiveRowTiming& base,
                                                      std::uint32_t offset) {
  const auto overflow = fail(ExchangeError::Schedule(ScheduleReason::ReceiveOffsetOverflow));
  ReceiveRowTiming moved = base;
  for (ReceiveEvent& e : moved.events) {
    const auto cycles = checked_add(e.cycles, offset);
    if (!cycles) {
      return overflow;
    }
    e.cycles = *cycles;
  }
  // An absent cycle stays absent, because the interval functions above treat a missing value
  // differently from cycle zero.
  for (std::optional<std::uint32_t>* value :
       {&moved.neutral_cycles, &moved.source_cycles, &moved.format_start_cycles,
        &moved.format_end_cycles, &moved.pointer_cycles}) {
    if (*value) {
      const auto cycles = checked_add(**value, offset);
      if (!cycles) {
        return overflow;
      }
      *value = *cycles;
    }
  }
  const auto horizon = checked_add(moved.horizon_cycles, offset);
  if (!horizon) {
    return overflow;
  }
  moved.horizon_cycles = *horizon;
  return moved;
}

Result<ScheduledReceiverWindow> scheduled_receive_window(
    const ReceiveRowTiming& base, std::uint32_t schedule_offset, std::uint32_t received_words,
    const std::optional<ReceiveStream>& previous) {
  ScheduledReceiverWindow window;
  if (auto filled = detail::scheduled_receive_window_into(base, schedule_offset, received_words,
                                                          previous, window);
      !filled) {
    return fail(filled.error());
  }
  return window;
}

// Computes both intervals and the horizon before it touches the window; only the event validation
// at the end can fail after the window has been overwritten.
Result<void> detail::scheduled_receive_window_into(const ReceiveRowTiming& base,
                                                   std::uint32_t schedule_offset,
                                                   std::uint32_t received_words,
                                                   const std::optional<ReceiveStream>& previous,
                                                   ScheduledReceiverWindow& window) {
  // The row's timing moved to the offset; its events are moved below, straight into the
  // window, so that nothing is copied twice.
  const auto timing = receive_row_timing_from_base(without_events(base), schedule_offset);
  if (!timing) {
    return fail(timing.error());
  }
  // The unchecked addition in the fill loop below relies on this pass. It also covers events that
  // the loop drops or gives another cycle, so the result matches moving the complete row.
  for (const ReceiveEvent& e : base.events) {
    if (!checked_add(e.cycles, schedule_offset)) {
      return fail(ExchangeError::Schedule(ScheduleReason::ReceiveOffsetOverflow));
    }
  }
  const auto source = source_interval(*timing, received_words);
  if (!source) {
    return fail(source.error());
  }
  // An ordinary receive that continues the previous ordinary buffer keeps the pointer running.
  const bool carries_pointer = timing->mode == ReceiveMode::Ordinary && previous &&
                               previous->mode == ReceiveMode::Ordinary &&
                               previous->next_address == timing->pointer_address;
  // The pointer cycle still fixes when writing starts, even when the pointer event itself is left
  // out below, so a row that carries the pointer on needs that cycle too.
  const auto payload = payload_interval(*timing, received_words);
  if (!payload) {
    return fail(payload.error());
  }
  // The row's own tail after its last mux and payload activity extends the horizon.
  const auto base_source = source_interval(base, received_words);
  if (!base_source) {
    return fail(base_source.error());
  }
  const auto base_payload = payload_interval(base, received_words);
  if (!base_payload) {
    return fail(base_payload.error());
  }
  // With a base horizon of 20, a source end of 15 and a payload end of 17, the guard is 3; at
  // offset 100 the horizon becomes 117 + 3 = 120. A base horizon before the last activity gives a
  // guard of 0.
  const std::uint32_t guard =
      detail::saturating_sub(base.horizon_cycles, std::max(base_source->end, base_payload->end));
  const auto horizon = checked_add(std::max(source->end, payload->end), guard);
  if (!horizon) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveHorizonOverflow));
  }

  window.events.clear();  // its buffer, used again
  window.pointer_address = timing->pointer_address;
  window.source_start = source->start;
  window.source_end = source->end;
  window.payload_start = payload->start;
  window.payload_end = payload->end;
  window.horizon = *horizon;
  window.events.reserve(base.events.size());
  for (ReceiveEvent e : base.events) {
    if (e.kind == K::OrdinaryNeutral) {
      // The base cycle of this event is ignored. Source cycle 5, offset 100 and 8 words put the
      // teardown at 113.
      e.cycles = source->end;  // the teardown follows the last received word
    } else if (e.kind == K::Pointer && carries_pointer) {
      // If the previous buffer's next address is 500, a row that starts at 500 needs no new
      // pointer, while one that starts at 504 keeps its pointer event.
      continue;
    } else {
      e.cycles += schedule_offset;
    }
    // Sorted by cycles as they come, equal cycles in row order (a row has a handful of events).
    auto at = window.events.end();
    // The teardown's new cycle can put it out of row order, so appending would not be enough.
    // After 10 and 14, an event at 12 goes between them, and a second 14 stays behind the first
    // because the comparison is strict.
    while (at != window.events.begin() && std::prev(at)->cycles > e.cycles) {
      --at;
    }
    window.events.insert(at, e);
  }
  // Validation runs on the finished list, so it sees the recomputed teardown and any dropped
  // pointer, not the base row.
  if (auto valid = validate_receive_events(window.events); !valid) {
    return fail(valid.error());
  }
  return {};
}

}  // namespace vantor::exchange
