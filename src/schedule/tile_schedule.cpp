// The per-tile schedule: placement searches, appends and the finished program.
#include <algorithm>

#include "schedule/checked.hpp"
#include "vantor/exchange/emit.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange {

using detail::checked_add;
using detail::saturating_sub;

namespace {

using K = ReceiveEventKind;

bool overlaps(std::uint32_t start, std::uint32_t end, const ScheduledSenderRow& other) {
  return start < other.end_cycles && other.start_cycles < end;
}

// Recorded events sorted by cycle, for the searches' repeated look-ups.
std::vector<ReceiveEvent> sorted_by_cycles(const std::vector<ReceiveEvent>& events) {
  std::vector<ReceiveEvent> sorted = events;
  std::stable_sort(sorted.begin(), sorted.end(), [](const ReceiveEvent& a, const ReceiveEvent& b) {
    return a.cycles < b.cycles;
  });
  return sorted;
}

// The recorded events (sorted) that fall on `cycles`.
std::span<const ReceiveEvent> events_at(std::span<const ReceiveEvent> sorted,
                                        std::uint32_t cycles) {
  const auto first = std::partition_point(sorted.begin(), sorted.end(),
                                          [&](const ReceiveEvent& e) { return e.cycles < cycles; });
  auto last = first;
  while (last != sorted.end() && last->cycles == cycles) {
    ++last;
  }
  return {first, last};
}

// True when a recorded event takes effect on a message's first payload cycle or the next one,
// where no control can be issued.
bool event_at_send_start(std::span<const ReceiveEvent> sorted, std::uint32_t start) {
  const std::uint32_t after = start == UINT32_MAX ? start : start + 1;
  return !events_at(sorted, start).empty() || !events_at(sorted, after).empty();
}

}  // namespace

Result<std::uint32_t> TileProgramSchedule::earliest_sender_offset(const Row& row,
                                                                  std::uint32_t requested) const {
  const auto base = sender_row_timing(row, 0);
  if (!base) {
    return fail(base.error());
  }
  const auto overflow = fail(ExchangeError::Schedule("send offset overflow"));
  const std::vector<ReceiveEvent> events = sorted_by_cycles(receive_events_);
  std::uint32_t offset = requested;
  while (true) {
    const auto start = checked_add(base->start_cycles, offset);
    const auto end = checked_add(base->end_cycles, offset);
    if (!start || !end) {
      return overflow;
    }
    const auto blocking = std::find_if(senders_.begin(), senders_.end(),
                                       [&](const auto& s) { return overlaps(*start, *end, s); });
    if (blocking != senders_.end()) {
      if (blocking->end_cycles < base->start_cycles) {
        return fail(ExchangeError::Schedule("send offset order"));
      }
      offset = blocking->end_cycles - base->start_cycles;
      continue;
    }
    if (event_at_send_start(events, *start)) {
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

Result<void> TileProgramSchedule::append_sender_at(const Row& row, std::uint32_t schedule_offset) {
  const auto timing = sender_row_timing(row, schedule_offset);
  if (!timing) {
    return fail(timing.error());
  }
  const std::uint32_t start = timing->start_cycles;
  const std::uint32_t end = timing->end_cycles;
  if (std::any_of(senders_.begin(), senders_.end(),
                  [&](const auto& s) { return overlaps(start, end, s); })) {
    return fail(ExchangeError::Schedule("overlapping outgoing messages"));
  }
  const std::uint32_t after = start == UINT32_MAX ? start : start + 1;
  if (std::any_of(receive_events_.begin(), receive_events_.end(),
                  [&](const auto& e) { return e.cycles == start || e.cycles == after; })) {
    return fail(ExchangeError::Schedule("unencodable initial send control"));
  }
  event_cycles_ = std::max(event_cycles_, timing->horizon_cycles);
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
  std::uint32_t offset = requested;
  if (receive_stream_) {
    const auto source = base->source_cycles ? base->source_cycles : base->format_start_cycles;
    if (!source) {
      return fail(ExchangeError::Schedule("receive source timing"));
    }
    offset = std::max(offset, saturating_sub(receive_stream_->source_end_cycles, *source));
    // The payload must not start before the previous one ended, whether or not the pointer is
    // set anew: the append refuses such a receive either way.
    if (!base->pointer_cycles) {
      return fail(ExchangeError::Schedule("receive pointer event"));
    }
    offset = std::max(offset,
                      saturating_sub(receive_stream_->pointer_end_cycles, *base->pointer_cycles));
  }
  const std::vector<ReceiveEvent> recorded = sorted_by_cycles(receive_events_);
  while (true) {
    const auto window = scheduled_receive_window(*base, offset, received_words, receive_stream_);
    if (!window) {
      return fail(window.error());
    }
    const bool replaces_neutral =
        receive_stream_ && receive_stream_->source_end_cycles == window->source_start;
    const bool collides =
        std::any_of(window->events.begin(), window->events.end(), [&](const ReceiveEvent& mine) {
          const auto same_cycle = events_at(recorded, mine.cycles);
          const bool with_control =
              std::any_of(same_cycle.begin(), same_cycle.end(), [&](const ReceiveEvent& other) {
                const bool cutover = mine.kind == K::OrdinarySource &&
                                     other.kind == K::OrdinaryNeutral && replaces_neutral;
                return !cutover && !receive_events_can_share_instruction(mine, other);
              });
          const bool at_send_start =
              std::any_of(senders_.begin(), senders_.end(), [&](const ScheduledSenderRow& s) {
                return mine.cycles == s.start_cycles ||
                       (s.start_cycles != UINT32_MAX && mine.cycles == s.start_cycles + 1);
              });
          return with_control || at_send_start;
        });
    if (!collides) {
      return offset;
    }
    const auto next = checked_add(offset, 1);
    if (!next) {
      return fail(ExchangeError::Schedule("receive offset overflow"));
    }
    offset = *next;
  }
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
  std::optional<std::uint32_t> next_address;
  if (window->pointer_address) {
    const auto bytes =
        detail::checked_mul(received_words, base->mode == ReceiveMode::Paired64 ? 8 : 4);
    next_address = bytes ? checked_add(*window->pointer_address, *bytes) : std::nullopt;
    if (!next_address) {
      return fail(ExchangeError::Schedule("receive address overflow"));
    }
  }
  if (receive_stream_ && (window->source_start < receive_stream_->source_end_cycles ||
                          window->payload_start < receive_stream_->pointer_end_cycles)) {
    return fail(ExchangeError::Schedule("overlapping receive streams"));
  }
  // Source cutover: the new source follows the old one directly, without the neutral mux.
  if (receive_stream_ && window->source_start == receive_stream_->source_end_cycles &&
      receive_stream_->mode == ReceiveMode::Ordinary && base->mode == ReceiveMode::Ordinary) {
    const std::uint32_t cutover = receive_stream_->source_end_cycles;
    const auto teardown = std::find_if(
        receive_events_.rbegin(), receive_events_.rend(),
        [&](const auto& e) { return e.kind == K::OrdinaryNeutral && e.cycles == cutover; });
    if (teardown != receive_events_.rend()) {
      receive_events_.erase(std::next(teardown).base());
    }
  }
  receive_events_.insert(receive_events_.end(), window->events.begin(), window->events.end());
  event_cycles_ = std::max(event_cycles_, window->horizon);
  receive_stream_ =
      ReceiveStream{next_address, window->source_end, window->payload_end, base->mode};
  return window;
}

Result<std::vector<std::uint32_t>> TileProgramSchedule::finish() const {
  return build_scheduled_program(senders_, receive_events_, event_cycles_);
}

void TileProgramSchedule::record_sender(const ScheduledSenderRow& message,
                                        std::uint32_t row_horizon) {
  event_cycles_ = std::max(event_cycles_, row_horizon);
  senders_.push_back(message);
}

void TileProgramSchedule::record_receive(std::span<const ReceiveEvent> events,
                                         std::optional<std::uint32_t> removed_teardown,
                                         const ReceiveStream& stream, std::uint32_t row_horizon) {
  if (removed_teardown) {
    const auto teardown =
        std::find_if(receive_events_.rbegin(), receive_events_.rend(), [&](const auto& e) {
          return e.kind == K::OrdinaryNeutral && e.cycles == *removed_teardown;
        });
    if (teardown != receive_events_.rend()) {
      receive_events_.erase(std::next(teardown).base());
    }
  }
  receive_events_.insert(receive_events_.end(), events.begin(), events.end());
  event_cycles_ = std::max(event_cycles_, row_horizon);
  receive_stream_ = stream;
}

}  // namespace vantor::exchange
