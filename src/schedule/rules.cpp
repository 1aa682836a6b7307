// The scheduling rules shared by the tile schedule and both phase searches.
#include "schedule/rules.hpp"

#include <algorithm>

#include "words/checked.hpp"

namespace vantor::exchange::detail {

using K = ReceiveEventKind;

// Decides where messages and receives may be placed on a tile, and finds the earliest offset at
// which a whole transfer fits. The checks stop at the first broken rule and return it as an error,
// so their order decides which error a caller sees. Receive windows are reduced to busy intervals
// and cutover cycles that can be compared with reservations and with the previous stream. The
// offset search asks the tiles for their bounds until none raises the offset, and only then asks
// whether the programs can be built. Nothing is kept between calls.
Result<void> check_message_placement(bool overlaps_message, bool control_at_start,
                                     std::span<const TileReservation> reservations,
                                     std::uint32_t start, std::uint32_t end) {
  if (overlaps_message) {
    return fail(ExchangeError::Schedule(ScheduleReason::OverlappingOutgoingMessages));
  }
  if (control_at_start) {
    return fail(ExchangeError::Schedule(ScheduleReason::UnencodableInitialSendControl));
  }
  if (reservation_in_the_way(reservations, start, end)) {
    return fail(ExchangeError::Schedule(ScheduleReason::OverlappingTileReservation));
  }
  return {};
}

std::optional<std::uint32_t> first_reservation_in_the_way(
    std::span<const TileReservation> reservations, std::uint64_t start, std::uint64_t end) {
  for (const TileReservation& r : reservations) {
    // Both ends are half-open: a reservation of 31 to 231 blocks an interval starting at 230 and
    // yields 231, but not one starting at 231. The span is searched in its given order, so the
    // returned end may still lie inside a later reservation and a moved interval has to be tested
    // again.
    if (start < r.end_cycles && r.start_cycles < end) {
      return r.end_cycles;
    }
  }
  return std::nullopt;
}

Result<std::uint32_t> sender_offset_past(std::uint32_t past, std::uint32_t base_start) {
  // Tested before the unsigned subtraction, which would otherwise wrap. With a base start of 12, a
  // `past` of 100 gives offset 88, while 5 is refused.
  if (past < base_start) {
    return fail(ExchangeError::Schedule(ScheduleReason::SendOffsetOrder));
  }
  return past - base_start;
}

BusyInterval receive_busy_interval(const ScheduledReceiverWindow& window) {
  // Takes the outermost cycles of source and payload, so any idle gap between them counts as busy
  // too.
  BusyInterval busy{std::min(window.source_start, window.payload_start),
                    std::max(window.source_end, window.payload_end)};
  if (!window.events.empty()) {
    // Events are sorted by cycles; a control counts on the cycle it takes effect.
    busy.start = std::min<std::uint64_t>(busy.start, window.events.front().cycles);
    // Widened to 64 bits before the addition, so that a control on the last 32-bit cycle does not
    // wrap to 0. A last control on cycle 40 gives an end of at least 41.
    busy.end = std::max<std::uint64_t>(busy.end, std::uint64_t{window.events.back().cycles} + 1);
  }
  return busy;
}

Result<std::uint32_t> stream_continuation_offset(const ReceiveRowTiming& base,
                                                 const std::optional<ReceiveStream>& stream,
                                                 std::uint32_t requested) {
  if (!stream) {
    return requested;
  }
  // A row without a source control is measured from the start of its format control instead; only
  // a row with neither is refused.
  const auto source = base.source_cycles ? base.source_cycles : base.format_start_cycles;
  if (!source) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveSourceTiming));
  }
  // If the previous source ended at 100 and this row's source sits at 12, the offset must be at
  // least 88; a request of 50 becomes 88.
  std::uint32_t offset = std::max(requested, saturating_sub(stream->source_end_cycles, *source));
  // The pointer must not be set before the previous payload ended, whether or not it is set
  // anew: the append refuses such a receive either way.
  if (!base.pointer_cycles) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceivePointerEvent));
  }
  // The later of the two bounds wins: with a previous payload end of 110 and a pointer at 14, the
  // bound of 88 from the source rises to 96.
  return std::max(offset, saturating_sub(stream->pointer_end_cycles, *base.pointer_cycles));
}

bool controls_collide(const ReceiveEvent& mine, const ReceiveEvent& other, bool replaces_neutral) {
  // The exception holds in one direction only. A new teardown meeting a recorded source still has
  // to pass the sharing test.
  const bool cutover =
      mine.kind == K::OrdinarySource && other.kind == K::OrdinaryNeutral && replaces_neutral;
  return !cutover && !receive_events_can_share_instruction(mine, other);
}

Result<std::optional<std::uint32_t>> next_receive_address(const ScheduledReceiverWindow& window,
                                                          ReceiveMode mode,
                                                          std::uint32_t received_words) {
  // No pointer address is a success with an empty value, not an error.
  if (!window.pointer_address) {
    return std::nullopt;
  }
  // An overflow in the product leaves `bytes` empty, which skips the addition and ends in the same
  // error as an overflowing sum. Ten words advance the address by 80 bytes in Paired64 mode and by
  // 40 otherwise.
  const auto bytes = checked_mul(received_words, mode == ReceiveMode::Paired64 ? 8 : 4);
  const auto next = bytes ? checked_add(*window.pointer_address, *bytes) : std::nullopt;
  if (!next) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiveAddressOverflow));
  }
  return next;
}

Result<void> check_receive_order(const ScheduledReceiverWindow& window, std::uint32_t lead,
                                 const std::optional<ReceiveStream>& previous,
                                 std::span<const TileReservation> reservations) {
  // The pointer control, `lead` cycles before the first write, must wait for the previous
  // payload's end too.
  if (previous && (window.source_start < previous->source_end_cycles ||
                   window.payload_start - lead < previous->pointer_end_cycles)) {
    // Starting exactly where the previous stream ended is accepted. With a lead of 1, a payload
    // starting at 100 needs the previous payload to have ended by cycle 99.
    return fail(ExchangeError::Schedule(ScheduleReason::OverlappingReceiveStreams));
  }
  const BusyInterval busy = receive_busy_interval(window);
  if (reservation_in_the_way(reservations, busy.start, busy.end)) {
    return fail(ExchangeError::Schedule(ScheduleReason::OverlappingTileReservation));
  }
  return {};
}

std::optional<std::uint32_t> cutover_cycle(const ScheduledReceiverWindow& window, ReceiveMode mode,
                                           const std::optional<ReceiveStream>& previous) {
  // Only an exact meeting of two ordinary sources is a cutover; with a gap between them the
  // earlier teardown stays. This only names the cycle, and place_receive then asks whether a
  // teardown is recorded there.
  if (previous && window.source_start == previous->source_end_cycles &&
      previous->mode == ReceiveMode::Ordinary && mode == ReceiveMode::Ordinary) {
    return previous->source_end_cycles;
  }
  return std::nullopt;
}

std::uint64_t last_row_cycle(const ReceiveRowTiming& base) {
  std::uint64_t last_row = base.horizon_cycles;
  for (const ReceiveEvent& e : base.events) {
    last_row = std::max<std::uint64_t>(last_row, e.cycles);
  }
  // An absent control counts as cycle 0, which cannot raise the maximum.
  for (const auto& cycles : {base.neutral_cycles, base.source_cycles, base.format_start_cycles,
                             base.format_end_cycles, base.pointer_cycles}) {
    last_row = std::max<std::uint64_t>(last_row, cycles.value_or(0));
  }
  return last_row;
}

bool move_window_by_one_cycle(ScheduledReceiverWindow& window, std::uint64_t last_row,
                              std::uint32_t next_offset) {
  std::uint64_t last = std::max({window.source_end, window.payload_end, window.horizon,
                                 window.source_start, window.payload_start});
  for (const ReceiveEvent& e : window.events) {
    last = std::max<std::uint64_t>(last, e.cycles);
  }
  // Tested before anything is changed, so a refusal leaves the window whole and the caller can
  // work it out afresh. A cycle already at UINT32_MAX would wrap to 0 when incremented. The second
  // sum is 64-bit and cannot wrap itself.
  if (last >= UINT32_MAX || last_row + next_offset > UINT32_MAX) {
    return false;
  }
  for (ReceiveEvent& e : window.events) {
    ++e.cycles;
  }
  ++window.source_start;
  ++window.source_end;
  ++window.payload_start;
  ++window.payload_end;
  ++window.horizon;
  return true;
}

Result<void> check_transfer(const TransferRequest& request, std::size_t tile_count,
                            const SenderRowTiming* sender_timing) {
  // The names bind by position, so they must follow the field order of TransferRequest.
  const auto& [source, reserved_tiles, receivers, plan, words] = request;
  if (receivers.size() != plan.receivers.size()) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReceiverRowCount));
  }
  // Every receiver gets what the sender row sends: one word per payload cycle, or for a paired
  // 64-bit plan one 64-bit item per payload cycle.
  std::optional<SenderRowTiming> own;
  if (sender_timing == nullptr) {
    if (auto timing = sender_row_timing(plan.sender, 0); timing) {
      // Copied out because `timing` ends with the if statement, while `sender_timing` is still
      // read below.
      own = *timing;
      sender_timing = &*own;
    }
  }
  // A payload from cycle 12 to 64 must go with exactly 52 words.
  if (sender_timing != nullptr &&
      sender_timing->end_cycles - sender_timing->start_cycles != words) {
    return fail(ExchangeError::Schedule(ScheduleReason::TransferWordsDoNotMatchThePlan));
  }
  if (source >= tile_count) {
    return fail(ExchangeError::Tile(source));
  }
  return {};
}

namespace {

bool contains(std::span<const std::uint16_t> tiles, std::uint16_t tile) {
  return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
}

}  // namespace

Result<void> check_reserved_tile(std::size_t index, const TransferRequest& request,
                                 std::size_t tile_count) {
  const auto& [source, reserved_tiles, receivers, plan, words] = request;
  const std::uint16_t tile = reserved_tiles[index];
  // Only earlier entries are searched, so a tile never matches itself: in 3, 5, 3 the error comes
  // at index 2. The caller must keep `index` within the list.
  if (tile == source || contains(receivers, tile) || contains(reserved_tiles.first(index), tile)) {
    return fail(ExchangeError::DuplicateTile());
  }
  if (tile >= tile_count) {
    return fail(ExchangeError::Tile(tile));
  }
  return {};
}

Result<void> check_receiver_tile(std::size_t index, const TransferRequest& request) {
  const auto& [source, reserved_tiles, receivers, plan, words] = request;
  const std::uint16_t tile = receivers[index];
  // A pass means only that the tile is distinct; its range is not tested here.
  if (tile == source || contains(reserved_tiles, tile) || contains(receivers.first(index), tile)) {
    return fail(ExchangeError::DuplicateTile());
  }
  return {};
}

Result<void> check_reservation(std::uint32_t reserved_horizon, std::uint32_t schedule_offset) {
  // Equality passes: a tile whose horizon is 231 can be reserved from offset 231.
  if (reserved_horizon > schedule_offset) {
    return fail(ExchangeError::Schedule(ScheduleReason::OverlappingTileReservation));
  }
  return {};
}

PhaseTransferTiming transfer_timing(const TransferTimingParts& sender) {
  PhaseTransferTiming timing;
  timing.payload_start = sender.payload_start;
  timing.payload_end = sender.payload_end;
  timing.sender_horizon = sender.horizon;
  // The overall horizon starts at the sender's, and add_receiver_timing then raises it.
  timing.horizon = sender.horizon;
  return timing;
}

void add_receiver_timing(PhaseTransferTiming& timing, const TransferTimingParts& receiver) {
  // The three lists grow together, so one index means the same receiver in each. Call this once
  // per receiver, in receiver order.
  timing.receiver_payload_starts.push_back(receiver.payload_start);
  timing.receiver_payload_ends.push_back(receiver.payload_end);
  timing.receiver_horizons.push_back(receiver.horizon);
  timing.horizon = std::max(timing.horizon, receiver.horizon);
}

Result<Encoding> encoding_of(const Result<void>& built) {
  if (built) {
    return Encoding::Encodable;
  }
  // Misalignment becomes a successful value so that the search can carry on; other failures stop
  // it.
  if (built.error().reason() == ScheduleReason::SendpicpInstructionAlignment) {
    return Encoding::Misaligned;
  }
  return fail(built.error());
}

Result<std::uint32_t> earliest_transfer_offset(TransferTiles& tiles, std::uint32_t requested,
                                               OffsetRaise* why) {
  const std::size_t reserved_count = tiles.request().reserved_tiles.size();
  const std::size_t receiver_count = tiles.request().receivers.size();
  std::uint32_t offset = requested;
  // Only the last raise is kept: a store per raise, nothing when the caller asks nothing.
  const auto raised = [&](std::uint32_t to, OffsetLimit limit, std::uint16_t tile) {
    if (why != nullptr && to != offset) {
      *why = OffsetRaise{limit, tile};
    }
  };
  if (why != nullptr) {
    *why = OffsetRaise{};
  }
  for (;;) {
    // Each tile's rule only ever raises the offset; iterate until a whole pass agrees.
    std::uint32_t before = 0;
    // A receiver may raise the offset past what the sender agreed to, so all are asked again. From
    // 50, answers of 60, 72 and 80 end at 80, and a second pass that still gives 80 ends the loop.
    do {
      before = offset;
      const auto sender = tiles.sender_offset(offset);
      if (!sender) {
        return fail(sender.error());
      }
      // Reported before the assignment, because `raised` compares the answer with the current
      // offset.
      raised(*sender, OffsetLimit::SenderPort, tiles.source());
      offset = *sender;
      for (std::size_t i = 0; i < reserved_count; ++i) {
        // The transfer may start only once everything placed on a reserved tile has finished.
        const auto horizon = tiles.reserved_horizon(i);
        if (!horizon) {
          return fail(horizon.error());
        }
        if (*horizon > offset) {
          raised(*horizon, OffsetLimit::ReservedTile, tiles.reserved_tile(i));
          offset = *horizon;
        }
      }
      for (std::size_t i = 0; i < receiver_count; ++i) {
        const auto receiver = tiles.receiver_offset(i, offset);
        if (!receiver) {
          return fail(receiver.error());
        }
        raised(*receiver, OffsetLimit::ReceiverStream, tiles.receiver_tile(i));
        offset = *receiver;
      }
    } while (offset != before);

    const auto encoding = tiles.encoding_at(offset);
    if (!encoding) {
      return fail(encoding.error());
    }
    if (*encoding == Encoding::Encodable) {
      return offset;
    }
    // A SENDPICP could not start on an even word at this offset: probe the next cycle.
    if (offset == UINT32_MAX) {
      // Tested before the increment, which would wrap to 0 and restart the search below
      // `requested`.
      return fail(ExchangeError::Schedule(ScheduleReason::ReceiveOffsetOverflow));
    }
    // The next cycle goes back through every tile rule before it is encoded, since a tile may
    // refuse 81 after accepting 80.
    raised(offset + 1, OffsetLimit::Alignment, tiles.source());
    ++offset;
  }
}

}  // namespace vantor::exchange::detail
