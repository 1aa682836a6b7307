// The ordered view of a tile schedule: the tile's searches and appends answered from events in
// cycle order and messages in start order, and trial builds resumed from the last cut point
// that the change leaves intact.
#include "schedule/tile_index.hpp"

#include <algorithm>

#include "schedule/rules.hpp"
#include "timing/sorted_program.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "words/checked.hpp"

namespace vantor::exchange::detail {

namespace {

// The recorded events that fall on `cycles` (events sorted by cycles).
std::span<const ReceiveEvent> events_at(std::span<const ReceiveEvent> events,
                                        std::uint32_t cycles) {
  const auto range = std::equal_range(
      events.begin(), events.end(), ReceiveEvent{.cycles = cycles},
      [](const ReceiveEvent& a, const ReceiveEvent& b) { return a.cycles < b.cycles; });
  return {range.first, range.second};
}

// True when an event falls on a message's first payload cycle or the next one.
bool event_at_send_start(std::span<const ReceiveEvent> events, std::uint32_t start) {
  const auto first = std::partition_point(events.begin(), events.end(),
                                          [&](const ReceiveEvent& e) { return e.cycles < start; });
  return first != events.end() && at_send_start(first->cycles, start);
}

// The first message (by start) that ends after `start`; messages never overlap, so it is the
// only candidate for the first overlap with an interval starting at `start`.
std::vector<ScheduledSenderRow>::const_iterator first_ending_after(
    const std::vector<ScheduledSenderRow>& messages, std::uint32_t start) {
  return std::partition_point(messages.begin(), messages.end(),
                              [&](const ScheduledSenderRow& m) { return m.end_cycles <= start; });
}

bool overlaps_any(const std::vector<ScheduledSenderRow>& messages, std::uint32_t start,
                  std::uint32_t end) {
  const auto next = first_ending_after(messages, start);
  return next != messages.end() && next->start_cycles < end;
}

}  // namespace

Result<std::uint32_t> TileIndex::earliest_sender_offset(
    const Row& row, std::uint32_t requested, std::span<const TileReservation> reservations) const {
  const auto base = sender_row_timing(row, 0);
  if (!base) {
    return fail(base.error());
  }
  return earliest_sender_offset(*base, requested, reservations);
}

Result<std::uint32_t> TileIndex::earliest_sender_offset(
    const SenderRowTiming& row_timing, std::uint32_t requested,
    std::span<const TileReservation> reservations) const {
  const SenderRowTiming* base = &row_timing;
  const auto overflow = fail(ExchangeError::Schedule(ScheduleReason::SendOffsetOverflow));
  // Every offset skipped below overlaps a message or puts an event on the first payload
  // cycles, so this is the smallest acceptable offset, as the tile's own search finds it.
  std::uint32_t offset = requested;
  while (true) {
    const auto start = checked_add(base->start_cycles, offset);
    const auto end = checked_add(base->end_cycles, offset);
    if (!start || !end) {
      return overflow;
    }
    auto blocking = first_ending_after(messages_, *start);
    if (blocking != messages_.end() && blocking->start_cycles < *end) {
      // Past the last message that overlaps: every offset before its end still overlaps it.
      while (std::next(blocking) != messages_.end() && std::next(blocking)->start_cycles < *end) {
        ++blocking;
      }
      // And on past every message that follows too closely for this one to fit in between:
      // each of those offsets overlaps the next message (an offset whose end leaves 32 bits is
      // left to the check above).
      const std::uint64_t length = base->end_cycles - base->start_cycles;
      const auto from = static_cast<std::size_t>(blocking - messages_.begin());
      const auto fits_after =
          messages_.begin() + static_cast<std::ptrdiff_t>(first_gap_at_least(from, length));
      const auto leaves_32_bits = std::partition_point(
          blocking, messages_.end(),
          [&](const ScheduledSenderRow& m) { return m.end_cycles + length <= UINT32_MAX; });
      blocking = std::min(fits_after, leaves_32_bits);
      offset = blocking->end_cycles - base->start_cycles;
      continue;
    }
    if (const auto past = reservation_in_the_way(reservations, *start, *end); past) {
      const auto jumped = sender_offset_past(*past, base->start_cycles);
      if (!jumped) {
        return jumped;
      }
      offset = *jumped;
      continue;
    }
    if (event_at_send_start(events_, *start)) {
      const auto next = checked_add(offset, 1);
      if (!next) {
        return overflow;
      }
      offset = *next;
      continue;
    }
    return offset;
  }
}

Result<std::uint32_t> TileIndex::earliest_receiver_offset(const TileProgramSchedule& schedule,
                                                          const Row& row,
                                                          std::uint32_t received_words,
                                                          std::uint32_t requested) const {
  const auto base = receive_row_timing(row, 0);
  if (!base) {
    return fail(base.error());
  }
  return earliest_receiver_offset(schedule, *base, received_words, requested);
}

Result<std::uint32_t> TileIndex::earliest_receiver_offset(const TileProgramSchedule& schedule,
                                                          const ReceiveRowTiming& row_timing,
                                                          std::uint32_t received_words,
                                                          std::uint32_t requested,
                                                          ScheduledReceiverWindow* accepted) const {
  const auto& stream = schedule.receive_stream();
  const auto offset = stream_continuation_offset(row_timing, stream, requested);
  if (!offset) {
    return offset;
  }
  // The window's events come in cycle order: the recorded events and messages they meet are
  // found by one search each and a walk forward.
  const auto collides = [&](const ScheduledReceiverWindow& window) {
    if (window.events.empty()) {
      return false;
    }
    const bool cutover = replaces_neutral(stream, window);
    const std::uint32_t first = window.events.front().cycles;
    auto recorded = std::partition_point(events_.begin(), events_.end(),
                                         [&](const ReceiveEvent& e) { return e.cycles < first; });
    auto message = std::partition_point(
        messages_.begin(), messages_.end(),
        [&](const ScheduledSenderRow& m) { return m.start_cycles < (first == 0 ? 0 : first - 1); });
    return std::any_of(window.events.begin(), window.events.end(), [&](const ReceiveEvent& mine) {
      while (recorded != events_.end() && recorded->cycles < mine.cycles) {
        ++recorded;
      }
      for (auto other = recorded; other != events_.end() && other->cycles == mine.cycles; ++other) {
        if (controls_collide(mine, *other, cutover)) {
          return true;
        }
      }
      // A message whose payload starts on this cycle or the one before.
      const std::uint32_t before = mine.cycles == 0 ? 0 : mine.cycles - 1;
      while (message != messages_.end() && message->start_cycles < before) {
        ++message;
      }
      for (auto m = message; m != messages_.end() && m->start_cycles <= mine.cycles; ++m) {
        if (at_send_start(mine.cycles, m->start_cycles)) {
          return true;
        }
      }
      return false;
    });
  };
  // Worked out in the caller's window when it wants the accepted one.
  ScheduledReceiverWindow own;
  return first_free_receive_offset(row_timing, received_words, stream, schedule.reservations(),
                                   *offset, true, accepted != nullptr ? *accepted : own, collides);
}

Result<TileChange> TileIndex::sender_change(const TileProgramSchedule& schedule, const Row& row,
                                            std::uint32_t schedule_offset,
                                            const SenderRowTiming* row_timing) const {
  // The row at the offset is its timing at offset 0 moved there; every cycle of it stays within
  // 32 bits when its horizon does.
  Result<SenderRowTiming> timing{std::in_place};
  if (row_timing == nullptr) {
    timing = sender_row_timing(row, schedule_offset);
  } else if (std::uint64_t{row_timing->horizon_cycles} + schedule_offset > UINT32_MAX) {
    timing = fail(ExchangeError::Schedule(ScheduleReason::SenderEventHorizonOverflow));
  } else {
    timing = SenderRowTiming{row_timing->start_cycles + schedule_offset,
                             row_timing->end_cycles + schedule_offset,
                             row_timing->horizon_cycles + schedule_offset};
  }
  if (!timing) {
    return fail(timing.error());
  }
  if (auto placed = check_message_placement(
          overlaps_any(messages_, timing->start_cycles, timing->end_cycles),
          event_at_send_start(events_, timing->start_cycles), schedule.reservations(),
          timing->start_cycles, timing->end_cycles);
      !placed) {
    return fail(placed.error());
  }
  TileChange change;
  change.message = ScheduledSenderRow{row, timing->start_cycles, timing->end_cycles};
  if (auto payload = sender_payload(row); payload) {
    change.payload = *payload;  // else the emission meets the row's error where it would
  }
  change.event_cycles = std::max(schedule.event_cycles(), timing->horizon_cycles);
  change.horizon_kept = change.event_cycles == schedule.event_cycles();
  change.payload_start = timing->start_cycles;
  change.payload_end = timing->end_cycles;
  change.row_horizon = timing->horizon_cycles;
  return change;
}

Result<TileChange> TileIndex::receiver_change(const TileProgramSchedule& schedule, const Row& row,
                                              std::uint32_t schedule_offset,
                                              std::uint32_t received_words) const {
  const auto base = receive_row_timing(row, 0);
  if (!base) {
    return fail(base.error());
  }
  TileChange change;
  if (auto made =
          receiver_change(schedule, *base, schedule_offset, received_words, nullptr, change);
      !made) {
    return fail(made.error());
  }
  return change;
}

Result<void> TileIndex::receiver_change(const TileProgramSchedule& schedule,
                                        const ReceiveRowTiming& row_timing,
                                        std::uint32_t schedule_offset, std::uint32_t received_words,
                                        const ScheduledReceiverWindow* known,
                                        TileChange& change) const {
  const ReceiveRowTiming* base = &row_timing;
  const auto& stream = schedule.receive_stream();
  Result<ScheduledReceiverWindow> computed{std::in_place};
  if (known == nullptr) {
    computed = scheduled_receive_window(*base, schedule_offset, received_words, stream);
    if (!computed) {
      return fail(computed.error());
    }
  }
  const ScheduledReceiverWindow* window = known != nullptr ? known : &*computed;
  const auto placed = place_receive(*window, base->mode, received_words, stream,
                                    schedule.reservations(), [&](std::uint32_t cycles) {
                                      const auto same_cycle = events_at(events_, cycles);
                                      return last_teardown_at(same_cycle.begin(), same_cycle.end(),
                                                              cycles) != same_cycle.end();
                                    });
  if (!placed) {
    return fail(placed.error());
  }
  std::vector<ReceiveEvent> events = std::move(change.events);  // its buffer, used again
  change = TileChange{};
  change.events = std::move(events);
  change.removed_teardown = placed->cutover;
  change.events.assign(window->events.begin(), window->events.end());
  change.event_cycles = std::max(schedule.event_cycles(), window->horizon);
  change.horizon_kept = change.event_cycles == schedule.event_cycles();
  change.payload_start = window->payload_start;
  change.payload_end = window->payload_end;
  change.row_horizon = window->horizon;
  change.stream = placed->stream;
  return {};
}

Result<void> TileIndex::trial_build(const TileChange& change, TrialBuild& build) const {
  // The first cycle the change touches; the emission before any cut point below it stays.
  std::uint64_t touched = UINT64_MAX;
  if (change.message) {
    touched = std::min<std::uint64_t>(touched, change.message->start_cycles);
  }
  if (!change.events.empty()) {
    touched = std::min<std::uint64_t>(touched, change.events.front().cycles);
  }
  if (change.removed_teardown) {
    touched = std::min<std::uint64_t>(touched, *change.removed_teardown);
  }
  build.events.clear();
  build.checkpoints.clear();
  build.converged.reset();
  build.flipped_tail.reset();
  build.resumed = checkpoints_.count_through(touched);
  const EmissionCheckpoint from =
      build.resumed == 0 ? EmissionCheckpoint{} : checkpoints_[build.resumed - 1];

  // The events from the cut on: the recorded ones less the removed teardown (the last
  // OrdinaryNeutral of its cycle), merged with the new ones after those of equal cycles.
  const auto old_events = std::span(events_).subspan(from.event_index);
  std::size_t removed = old_events.size();  // index of the removed teardown, if any
  if (change.removed_teardown) {
    const auto run = std::equal_range(
        old_events.begin(), old_events.end(), ReceiveEvent{.cycles = *change.removed_teardown},
        [](const ReceiveEvent& a, const ReceiveEvent& b) { return a.cycles < b.cycles; });
    const auto teardown = last_teardown_at(run.first, run.second, *change.removed_teardown);
    if (teardown != run.second) {
      removed = static_cast<std::size_t>(teardown - old_events.begin());
    }
  }
  // A tile's events or messages that the change leaves alone are read where they are.
  build.events_changed = !change.events.empty() || change.removed_teardown.has_value();
  if (build.events_changed) {
    build.events.reserve(old_events.size() + change.events.size());
    auto added = change.events.begin();
    for (std::size_t i = 0; i < old_events.size(); ++i) {
      if (i == removed) {
        continue;
      }
      for (; added != change.events.end() && added->cycles < old_events[i].cycles; ++added) {
        build.events.push_back(*added);
      }
      build.events.push_back(old_events[i]);
    }
    build.events.insert(build.events.end(), added, change.events.end());
  }
  const std::span<const ReceiveEvent> events =
      build.events_changed ? std::span<const ReceiveEvent>(build.events) : old_events;

  const auto old_messages = std::span(messages_).subspan(from.message_index);
  build.message = change.message;
  build.message_payload = change.payload;
  if (change.message) {
    build.message_at = static_cast<std::size_t>(
        std::partition_point(old_messages.begin(), old_messages.end(),
                             [&](const ScheduledSenderRow& m) {
                               return m.start_cycles < change.message->start_cycles;
                             }) -
        old_messages.begin());
  }
  const auto old_payloads = std::span(payloads_).subspan(from.message_index);
  const MessageSequence messages =
      build.message ? MessageSequence(old_messages, old_payloads, *build.message,
                                      build.message_payload ? &*build.message_payload : nullptr,
                                      build.message_at)
                    : MessageSequence(old_messages, old_payloads);

  // The recorded events passed the check already, and removing one cannot break it: only the
  // cycles that gain an event can hold incompatible controls now.
  for (const ReceiveEvent& added : change.events) {
    if (auto valid = validate_receive_events(events_at(events, added.cycles)); !valid) {
      return fail(valid.error());
    }
  }
  // Past the change, the emission may meet the old program again; the rest is then the old
  // program's, which was built.
  std::uint64_t last_touched = 0;
  if (change.message) {
    last_touched = std::max<std::uint64_t>(last_touched, change.message->end_cycles);
  }
  if (!change.events.empty()) {
    last_touched = std::max<std::uint64_t>(last_touched, change.events.back().cycles);
  }
  if (change.removed_teardown) {
    last_touched = std::max<std::uint64_t>(last_touched, *change.removed_teardown);
  }
  Convergence convergence;
  if (change.horizon_kept) {
    convergence = Convergence{
        .old = &checkpoints_,
        .first_after = build.resumed,
        .last_touched = last_touched,
        .event_shift =
            static_cast<std::int64_t>(change.events.size()) - (change.removed_teardown ? 1 : 0),
        .message_shift = change.message ? 1 : 0,
    };
  }
  // As many cut points as the old program has after the resumed one, and a few the change adds.
  build.checkpoints.reserve(checkpoints_.size() - build.resumed + 4);
  auto emitted = emit_from_checkpoint(from, events, messages, change.event_cycles,
                                      build.checkpoints, convergence);
  if (!emitted) {
    return fail(emitted.error());
  }
  build.converged = emitted->converged;
  build.flipped_tail = emitted->flipped_tail;
  build.event_shift = convergence.event_shift;
  build.message_shift = convergence.message_shift;
  return {};
}

std::size_t TileIndex::first_gap_at_least(std::size_t from, std::uint64_t length) const {
  const std::size_t block_end = std::min(gaps_.size(), (from / GAP_BLOCK + 1) * GAP_BLOCK);
  for (std::size_t j = from; j < block_end; ++j) {
    if (gaps_[j] >= length) {
      return j;
    }
  }
  for (std::size_t block = from / GAP_BLOCK + 1; block < gap_blocks_.size(); ++block) {
    if (gap_blocks_[block] >= length) {
      for (std::size_t j = block * GAP_BLOCK;; ++j) {
        if (gaps_[j] >= length) {
          return j;
        }
      }
    }
  }
  return messages_.size() - 1;
}

void TileIndex::gaps_changed_from(std::size_t from) {
  gaps_.resize(messages_.empty() ? 0 : messages_.size() - 1);
  for (std::size_t j = from; j < gaps_.size(); ++j) {
    gaps_[j] = messages_[j + 1].start_cycles - messages_[j].end_cycles;
  }
  gap_blocks_.resize((gaps_.size() + GAP_BLOCK - 1) / GAP_BLOCK);
  for (std::size_t block = from / GAP_BLOCK; block < gap_blocks_.size(); ++block) {
    const std::size_t end = std::min(gaps_.size(), (block + 1) * GAP_BLOCK);
    gap_blocks_[block] =
        *std::max_element(gaps_.begin() + static_cast<std::ptrdiff_t>(block * GAP_BLOCK),
                          gaps_.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

void TileIndex::commit(const TrialBuild& build) {
  const EmissionCheckpoint from =
      build.resumed == 0 ? EmissionCheckpoint{} : checkpoints_[build.resumed - 1];
  if (build.events_changed) {
    events_.resize(from.event_index);
    events_.insert(events_.end(), build.events.begin(), build.events.end());
  }
  if (build.message) {
    const auto at = static_cast<std::ptrdiff_t>(from.message_index + build.message_at);
    messages_.insert(messages_.begin() + at, *build.message);
    // The emission built the message, so its row has a sender payload.
    payloads_.insert(payloads_.begin() + at, build.message_payload
                                                 ? *build.message_payload
                                                 : *sender_payload(build.message->row));
    gaps_changed_from(at == 0 ? 0 : static_cast<std::size_t>(at) - 1);
  }

  // The old cut points after the meeting one (or from the flipped tail on) stand, moved past
  // the added and removed items (and with the parity flipped); those from the resumed one to
  // the meeting one make way for the build's.
  std::size_t last = checkpoints_.size();
  if (build.converged || build.flipped_tail) {
    last = build.converged ? *build.converged + 1 : *build.flipped_tail;
  }
  checkpoints_.replace(
      build.resumed, last, build.checkpoints,
      CutMove{build.event_shift, build.message_shift, build.flipped_tail.has_value()});
}

}  // namespace vantor::exchange::detail
