// The scheduling rules of one tile and of one transfer, written once: the tile schedule, the
// reference search of the phase builder and the fast search all decide with these, and differ
// only in how they find the recorded messages and controls the rules are asked about.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "schedule/receive_window.hpp"
#include "vantor/exchange/error.hpp"
#include "vantor/exchange/multicast_plan.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/phase_search.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange::detail {

// --- One tile's messages -------------------------------------------------------------------

// True when the half-open intervals [start, end) and [other_start, other_end) share a cycle.
constexpr bool intervals_overlap(std::uint32_t start, std::uint32_t end, std::uint32_t other_start,
                                 std::uint32_t other_end) {
  return start < other_end && other_start < end;
}

// True when a receive control taking effect on `cycles` falls on the first payload cycle of a
// message starting at `start`, or on the next one: no control can be issued there.
constexpr bool at_send_start(std::uint32_t cycles, std::uint32_t start) {
  return cycles == start || (start != UINT32_MAX && cycles == start + 1);
}

// The checks of a new message with payload [start, end), in their order: it overlaps a recorded
// message ("overlapping outgoing messages"), a recorded control falls on its first payload
// cycles ("unencodable initial send control"), or it sends while the tile is reserved
// ("overlapping tile reservation").
Result<void> check_message_placement(bool overlaps_message, bool control_at_start,
                                     std::span<const TileReservation> reservations,
                                     std::uint32_t start, std::uint32_t end);

// The end of the first of `reservations` (not empty) that [start, end) overlaps.
std::optional<std::uint32_t> first_reservation_in_the_way(
    std::span<const TileReservation> reservations, std::uint64_t start, std::uint64_t end);

// The end of the first reservation that [start, end) overlaps: everything placed there must
// move past it. Most tiles have none, which is answered here without a call.
inline std::optional<std::uint32_t> reservation_in_the_way(
    std::span<const TileReservation> reservations, std::uint64_t start, std::uint64_t end) {
  if (reservations.empty()) {
    return std::nullopt;
  }
  return first_reservation_in_the_way(reservations, start, end);
}

// The offset at which a message whose payload starts `base_start` cycles into its row starts
// its payload at `past`; fails with "send offset order" when `past` lies before `base_start`.
Result<std::uint32_t> sender_offset_past(std::uint32_t past, std::uint32_t base_start);

// --- One tile's receives -------------------------------------------------------------------

// The cycles by which a receive's first write follows its pointer control: a 52-word ordinary
// row sets its pointer one cycle before its first write, every other row on that cycle.
constexpr std::uint32_t payload_lead(ReceiveMode mode, std::uint32_t received_words) {
  return mode == ReceiveMode::Ordinary && received_words == 52 ? 1 : 0;
}

// The interval [start, end) of a receive's controls, mux source and writes on its tile.
struct BusyInterval {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
BusyInterval receive_busy_interval(const ScheduledReceiverWindow& window);

// The smallest offset >= `requested` at which a receive of the row `base` (its timing at offset
// 0) may follow the tile's previous receive `stream`: its source not before the previous source
// ended, its pointer not before the previous payload ended. Fails with "receive source timing"
// or "receive pointer event" for a row without those controls.
Result<std::uint32_t> stream_continuation_offset(const ReceiveRowTiming& base,
                                                 const std::optional<ReceiveStream>& stream,
                                                 std::uint32_t requested);

// True when the receive's source starts right where the previous one ends.
inline bool replaces_neutral(const std::optional<ReceiveStream>& stream,
                             const ScheduledReceiverWindow& window) {
  return stream && stream->source_end_cycles == window.source_start;
}

// True when the new control `mine` and the recorded control `other` on its cycle cannot both
// be placed: they do not form one PIC and one XPIC, and `mine` is not a new source taking the
// place of the recorded teardown at a cutover (`replaces_neutral`).
bool controls_collide(const ReceiveEvent& mine, const ReceiveEvent& other, bool replaces_neutral);

// What a receive placed with `window` leaves on its tile: the stream for the next receive and
// the cycle of the previous teardown that its source cutover removes (only when that
// teardown is recorded).
struct ReceivePlacement {
  ReceiveStream stream;
  std::optional<std::uint32_t> cutover;
};

// The checks of a receive placed with `window` after `previous`, in their order ("receive
// address overflow", "overlapping receive streams", "overlapping tile reservation"), and what
// it leaves; `teardown_recorded(cycles)` says whether a recorded teardown takes effect there.
template <class TeardownRecorded>
Result<ReceivePlacement> place_receive(const ScheduledReceiverWindow& window, ReceiveMode mode,
                                       std::uint32_t received_words,
                                       const std::optional<ReceiveStream>& previous,
                                       std::span<const TileReservation> reservations,
                                       TeardownRecorded teardown_recorded);

// The last recorded teardown (OrdinaryNeutral) of [first, last) that takes effect on `cycles`,
// or `last`: the one a source cutover at `cycles` removes.
template <class It>
It last_teardown_at(It first, It last, std::uint32_t cycles) {
  for (It it = last; it != first;) {
    --it;
    if (it->kind == ReceiveEventKind::OrdinaryNeutral && it->cycles == cycles) {
      return it;
    }
  }
  return last;
}

// The earliest acceptable offset of a receive found by trying offsets one after another from
// `offset` (past the stream bound): the window at each offset (worked out into `window`) is
// refused while `collides(window)` holds (one cycle later) or it meets a reservation (past its
// end). With `move_window`, the window one cycle later is this one moved where no cycle of it
// nears the 32-bit limit, else worked out afresh.
template <class Collides>
Result<std::uint32_t> first_free_receive_offset(const ReceiveRowTiming& base,
                                                std::uint32_t received_words,
                                                const std::optional<ReceiveStream>& stream,
                                                std::span<const TileReservation> reservations,
                                                std::uint32_t offset, bool move_window,
                                                ScheduledReceiverWindow& window, Collides collides);

// --- One transfer ----------------------------------------------------------------------------

// The checks that every transfer operation makes first, in their order: as many receivers as
// receiver rows ("receiver row count"), `words` equal to the words the plan's sender row sends
// ("transfer words do not match the plan"; a sender row that cannot be analysed is left to its
// own error), and a source tile below `tile_count` (Tile). `sender_timing`, when given, is the
// plan's sender row timing at offset 0 as the caller has worked it out already.
Result<void> check_transfer(const TransferRequest& request, std::size_t tile_count,
                            const SenderRowTiming* sender_timing = nullptr);

// The check of reserved tile `index` of a transfer: DuplicateTile when it is the source, a
// receiver or an earlier reserved tile; Tile when it is not below `tile_count`.
Result<void> check_reserved_tile(std::size_t index, const TransferRequest& request,
                                 std::size_t tile_count);

// The check of receiver `index` of a transfer: DuplicateTile when it is the source, a reserved
// tile or an earlier receiver.
Result<void> check_receiver_tile(std::size_t index, const TransferRequest& request);

// A reserved tile may be reserved from `schedule_offset` only when everything placed on it has
// finished by then; else "overlapping tile reservation".
Result<void> check_reservation(std::uint32_t reserved_horizon, std::uint32_t schedule_offset);

// The timing of a transfer from its sender's and each receiver's window.
struct TransferTimingParts {
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;
};
PhaseTransferTiming transfer_timing(const TransferTimingParts& sender);
void add_receiver_timing(PhaseTransferTiming& timing, const TransferTimingParts& receiver);

// Whether the affected programs of a transfer can be built at an offset.
enum class Encoding : std::uint8_t { Encodable, Misaligned };

// The outcome of a program build as an Encoding: Misaligned where a SENDPICP could not start
// on an even word (the only failure the search moves past), any other failure as it is.
Result<Encoding> encoding_of(const Result<void>& built);

// The tiles of one transfer as the offset search asks them; each answer only ever raises the
// offset, and asked again about its own answer a tile gives that answer.
class TransferTiles {
 public:
  virtual ~TransferTiles() = default;
  // The source's earliest sender offset >= `offset`.
  virtual Result<std::uint32_t> sender_offset(std::uint32_t offset) = 0;
  // The event horizon of reserved tile `index` (Tile when it has no schedule).
  virtual Result<std::uint32_t> reserved_horizon(std::size_t index) = 0;
  // Receiver `index`'s earliest receiver offset >= `offset`.
  virtual Result<std::uint32_t> receiver_offset(std::size_t index, std::uint32_t offset) = 0;
  // Whether the transfer's programs can be built at `offset`.
  virtual Result<Encoding> encoding_at(std::uint32_t offset) = 0;

  // The transfer asked about.
  const TransferRequest& request() const { return request_; }
  // The source, reserved tile `index` and receiver `index` as given.
  std::uint16_t source() const { return request_.source; }
  std::uint16_t reserved_tile(std::size_t index) const { return request_.reserved_tiles[index]; }
  std::uint16_t receiver_tile(std::size_t index) const { return request_.receivers[index]; }

 protected:
  // The transfer asked about and the tile schedules it is placed on.
  TransferTiles(const std::vector<TileProgramSchedule>& tiles, const TransferRequest& request)
      : tiles_(tiles), request_(request) {}

  const std::vector<TileProgramSchedule>& tiles_;
  const TransferRequest request_;
};

// The earliest offset >= `requested` on which every tile agrees (a fixed point of their rules)
// and at which the programs can be built, moving one cycle on while a SENDPICP cannot start on
// an even word; fails with "receive offset overflow" past the last cycle, or the tiles' errors.
// When `why` is given, it is left holding the tile rule that last raised the offset (the one
// that refuses the offset before the result), or OffsetLimit::None when nothing raised it.
Result<std::uint32_t> earliest_transfer_offset(TransferTiles& tiles, std::uint32_t requested,
                                               OffsetRaise* why = nullptr);

// --- Template definitions --------------------------------------------------------------------

Result<std::optional<std::uint32_t>> next_receive_address(const ScheduledReceiverWindow& window,
                                                          ReceiveMode mode,
                                                          std::uint32_t received_words);
Result<void> check_receive_order(const ScheduledReceiverWindow& window, std::uint32_t lead,
                                 const std::optional<ReceiveStream>& previous,
                                 std::span<const TileReservation> reservations);
std::optional<std::uint32_t> cutover_cycle(const ScheduledReceiverWindow& window, ReceiveMode mode,
                                           const std::optional<ReceiveStream>& previous);
// The latest cycle of a row's own timing at offset 0.
std::uint64_t last_row_cycle(const ReceiveRowTiming& base);
// Moves `window` one cycle later; false (nothing moved) when a cycle of it, or the row's last
// cycle `last_row` at `next_offset`, would near the 32-bit limit.
bool move_window_by_one_cycle(ScheduledReceiverWindow& window, std::uint64_t last_row,
                              std::uint32_t next_offset);

template <class TeardownRecorded>
Result<ReceivePlacement> place_receive(const ScheduledReceiverWindow& window, ReceiveMode mode,
                                       std::uint32_t received_words,
                                       const std::optional<ReceiveStream>& previous,
                                       std::span<const TileReservation> reservations,
                                       TeardownRecorded teardown_recorded) {
  const auto next_address = next_receive_address(window, mode, received_words);
  if (!next_address) {
    return fail(next_address.error());
  }
  if (auto ordered =
          check_receive_order(window, payload_lead(mode, received_words), previous, reservations);
      !ordered) {
    return fail(ordered.error());
  }
  ReceivePlacement placement{
      ReceiveStream{*next_address, window.source_end, window.payload_end, mode}, std::nullopt};
  if (const auto cutover = cutover_cycle(window, mode, previous);
      cutover && teardown_recorded(*cutover)) {
    placement.cutover = cutover;
  }
  return placement;
}

template <class Collides>
Result<std::uint32_t> first_free_receive_offset(
    const ReceiveRowTiming& base, std::uint32_t received_words,
    const std::optional<ReceiveStream>& stream, std::span<const TileReservation> reservations,
    std::uint32_t offset, bool move_window, ScheduledReceiverWindow& window, Collides collides) {
  bool current = false;  // `window` is the window at `offset`
  const std::uint64_t last_row = last_row_cycle(base);
  for (;;) {
    if (!current && move_window) {
      if (auto made = scheduled_receive_window_into(base, offset, received_words, stream, window);
          !made) {
        return fail(made.error());
      }
    } else if (!current) {
      // Each window worked out whole, as the tile's own search describes it.
      auto made = scheduled_receive_window(base, offset, received_words, stream);
      if (!made) {
        return fail(made.error());
      }
      window = std::move(*made);
    }
    const BusyInterval busy = receive_busy_interval(window);
    std::uint64_t next = offset;
    if (const auto end = reservation_in_the_way(reservations, busy.start, busy.end); end) {
      next += *end - busy.start;  // the whole receive moves past the reservation
    } else if (collides(window)) {
      next += 1;
    } else {
      return offset;
    }
    if (next > UINT32_MAX) {
      return fail(ExchangeError::Schedule(ScheduleReason::ReceiveOffsetOverflow));
    }
    current = move_window && next == std::uint64_t{offset} + 1 &&
              move_window_by_one_cycle(window, last_row, static_cast<std::uint32_t>(next));
    offset = static_cast<std::uint32_t>(next);
  }
}

}  // namespace vantor::exchange::detail
