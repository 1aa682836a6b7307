// The per-tile schedule: placement searches, appends and the finished program.
#include <algorithm>

#include "schedule/rules.hpp"
#include "vantor/exchange/emit.hpp"
#include "vantor/exchange/schedule.hpp"
#include "words/checked.hpp"

namespace vantor::exchange {

namespace {

// Recorded events sorted by cycle, for the searches' repeated look-ups.
std::vector<ReceiveEvent> sorted_by_cycles(const std::vector<ReceiveEvent>& events) {
  // Works on a copy, since receive_events_ keeps its recording order and the searches that call
  // this are const.
  std::vector<ReceiveEvent> sorted = events;
  // Stable, so controls that share a cycle stay in the order they were recorded.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ReceiveEvent& a, const ReceiveEvent& b) {
    return a.cycles < b.cycles;
  });
  return sorted;
}

// The recorded events (sorted) that fall on `cycles`.
std::span<const ReceiveEvent> events_at(std::span<const ReceiveEvent> sorted,
                                        std::uint32_t cycles) {
  // The binary search needs ascending cycles, which is why callers pass the output of
  // sorted_by_cycles and not receive_events_ itself.
  const auto first = std::partition_point(sorted.begin(), sorted.end(),
                                          [&](const ReceiveEvent& e) { return e.cycles < cycles; });
  auto last = first;
  while (last != sorted.end() && last->cycles == cycles) {
    ++last;
  }
  // With no event on the cycle both ends are equal, so callers get an empty span rather than an
  // error.
  return {first, last};
}

// Looks at the events one by one, so unlike events_at it also works on the unsorted
// receive_events_.
bool control_at_send_start(std::span<const ReceiveEvent> events, std::uint32_t start) {
  return std::any_of(events.begin(), events.end(),
                     [&](const ReceiveEvent& e) { return detail::at_send_start(e.cycles, start); });
}

}  // namespace

// Moves a candidate offset forward until messages, reservations and controls all leave it free.
// Each move starts the whole round of checks again, because the new place may hit something that
// the old one missed. Nothing is recorded; append_sender_at does that.
Result<std::uint32_t> TileProgramSchedule::earliest_sender_offset(const Row& row,
                                                                  std::uint32_t requested) const {
  // Timed once at offset 0; every candidate interval is then this base plus the offset.
  const auto base = sender_row_timing(row, 0);
  if (!base) {
    return fail(base.error());
  }
  const auto overflow = fail(ExchangeError::Schedule(ScheduleReason::SendOffsetOverflow));
  const std::vector<ReceiveEvent> events = sorted_by_cycles(receive_events_);
  std::uint32_t offset = requested;
  while (true) {
    // Both ends are checked on each pass, since a jump can push the end past 32 bits while the
    // start still fits.
    const auto start = detail::checked_add(base->start_cycles, offset);
    const auto end = detail::checked_add(base->end_cycles, offset);
    if (!start || !end) {
      return overflow;
    }
    // The first overlapping message in recording order, or a reservation, is jumped past.
    const auto blocking = std::find_if(senders_.begin(), senders_.end(), [&](const auto& s) {
      return detail::intervals_overlap(*start, *end, s.start_cycles, s.end_cycles);
    });
    std::optional<std::uint32_t> past;
    if (blocking != senders_.end()) {
      past = blocking->end_cycles;
    } else {
      // Asked only when no message overlaps. A reservation hidden behind a message is still found
      // on a later pass.
      past = detail::reservation_in_the_way(reservations_, *start, *end);
    }
    if (past) {
      // `past` is a cycle, while the search runs on offsets, so it is converted relative to the
      // base start.
      const auto jumped = detail::sender_offset_past(*past, base->start_cycles);
      if (!jumped) {
        return jumped;
      }
      offset = *jumped;
      continue;
    }
    // A send cannot start with a control on its start cycle or on the one after. With a control at
    // 101, start 100 moves to 101 and then to 102. The UINT32_MAX test stops `*start + 1` from
    // wrapping round to cycle 0.
    if (!events_at(events, *start).empty() ||
        (*start != UINT32_MAX && !events_at(events, *start + 1).empty())) {
      const auto next = detail::checked_add(offset, 1);
      if (!next) {
        return overflow;
      }
      offset = *next;
      continue;
    }
    // Reached only when a single pass found no message, reservation or control in the way of this
    // same offset.
    return offset;
  }
}

// Checks the placement again instead of relying on an earlier search, so any offset may be passed.
// The members are written only after the check succeeds, so a refused message is not recorded.
Result<void> TileProgramSchedule::append_sender_at(const Row& row, std::uint32_t schedule_offset) {
  const auto timing = sender_row_timing(row, schedule_offset);
  if (!timing) {
    return fail(timing.error());
  }
  const std::uint32_t start = timing->start_cycles;
  const std::uint32_t end = timing->end_cycles;
  const bool overlaps = std::any_of(senders_.begin(), senders_.end(), [&](const auto& s) {
    return detail::intervals_overlap(start, end, s.start_cycles, s.end_cycles);
  });
  if (auto placed = detail::check_message_placement(
          overlaps, control_at_send_start(receive_events_, start), reservations_, start, end);
      !placed) {
    return placed;
  }
  // Messages may be appended out of time order, so the horizon only grows: at 500, a message with
  // horizon 300 leaves it at 500.
  event_cycles_ = std::max(event_cycles_, timing->horizon_cycles);
  // Kept in append order; build_scheduled_program sorts by start cycle later.
  senders_.push_back(ScheduledSenderRow{row, start, end});
  return {};
}

Result<std::uint32_t> TileProgramSchedule::earliest_receiver_offset(const Row& row,
                                                                    std::uint32_t received_words,
                                                                    std::uint32_t requested) const {
  const auto base = receive_row_timing(row, 0);
  if (!base) {
    return fail(base.error());
  }
  // The search begins at the offset worked out from the current receive stream and the request,
  // not at the bare request.
  const auto offset = detail::stream_continuation_offset(*base, receive_stream_, requested);
  if (!offset) {
    return offset;
  }
  // Sorted once up front, because `collides` looks up cycles for each control of a window it is
  // given.
  const std::vector<ReceiveEvent> recorded = sorted_by_cycles(receive_events_);
  // A control collides with a recorded control on its cycle, or falls on a message's first
  // payload cycles.
  const auto collides = [&](const ScheduledReceiverWindow& window) {
    // A cutover makes append_receiver_at drop a recorded teardown, so the collision rule has to
    // know whether this window causes one.
    const bool cutover = detail::replaces_neutral(receive_stream_, window);
    return std::any_of(window.events.begin(), window.events.end(), [&](const ReceiveEvent& mine) {
      const auto same_cycle = events_at(recorded, mine.cycles);
      return std::any_of(same_cycle.begin(), same_cycle.end(),
                         [&](const ReceiveEvent& other) {
                           return detail::controls_collide(mine, other, cutover);
                         }) ||
             std::any_of(senders_.begin(), senders_.end(), [&](const ScheduledSenderRow& s) {
               // The counterpart of the control check in earliest_sender_offset: whichever of
               // message and control is placed second must keep clear of the first.
               return detail::at_send_start(mine.cycles, s.start_cycles);
             });
    });
  };
  // Local to the search and dropped on return; append_receiver_at computes its own window from the
  // chosen offset.
  ScheduledReceiverWindow window;
  return detail::first_free_receive_offset(*base, received_words, receive_stream_, reservations_,
                                           *offset, false, window, collides);
}

Result<ScheduledReceiverWindow> TileProgramSchedule::append_receiver_at(
    const Row& row, std::uint32_t schedule_offset, std::uint32_t received_words) {
  const auto base = receive_row_timing(row, 0);
  if (!base) {
    return fail(base.error());
  }
  auto window = scheduled_receive_window(*base, schedule_offset, received_words, receive_stream_);
  if (!window) {
    return fail(window.error());
  }
  // Runs before any member is changed, so a refused receive leaves events, horizon and stream as
  // they were. The callback tells it whether a teardown is recorded on a given cycle.
  const auto placed = detail::place_receive(
      *window, base->mode, received_words, receive_stream_, reservations_,
      [&](std::uint32_t cycles) {
        return detail::last_teardown_at(receive_events_.begin(), receive_events_.end(), cycles) !=
               receive_events_.end();
      });
  if (!placed) {
    return fail(placed.error());
  }
  // Source cutover: the new source follows the old one directly, without the neutral mux.
  if (placed->cutover) {
    // Must come before the insert below, so that the look-up sees only controls recorded earlier
    // and not those of this window.
    receive_events_.erase(
        detail::last_teardown_at(receive_events_.begin(), receive_events_.end(), *placed->cutover));
  }
  // Appended without sorting; later stable sorts rely on this recording order for controls on the
  // same cycle.
  receive_events_.insert(receive_events_.end(), window->events.begin(), window->events.end());
  event_cycles_ = std::max(event_cycles_, window->horizon);
  // The next receive is searched and placed against this stream, so it has to change together with
  // the recorded events.
  receive_stream_ = placed->stream;
  return window;
}

// Consumes nothing, so it can be called again after further appends. Sorting and validation happen
// in build_scheduled_program, with event_cycles_ as the cycle that the program must reach.
Result<std::vector<std::uint32_t>> TileProgramSchedule::finish() const {
  return build_scheduled_program(senders_, receive_events_, event_cycles_);
}

}  // namespace vantor::exchange
