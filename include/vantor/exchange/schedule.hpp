// Phase scheduling: receive events, row timing and the per-tile program schedule that places
// sender and receiver rows at schedule offsets and finishes them into the tile's program.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/receive_event.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/words.hpp"

namespace vantor::exchange {

// What the most recent receive of a tile leaves for the next one.
struct ReceiveStream {
  // Byte address right after the last word written; absent when the row sets no pointer.
  std::optional<std::uint32_t> next_address;
  std::uint32_t source_end_cycles = 0;
  std::uint32_t pointer_end_cycles = 0;
  ReceiveMode mode = ReceiveMode::Ordinary;
  friend bool operator==(const ReceiveStream&, const ReceiveStream&) = default;
};

// A receiver row analysed at a schedule offset; intervals are half-open, in phase cycles.
struct ScheduledReceiverWindow {
  std::vector<ReceiveEvent> events;  // the controls this receive adds, sorted by cycles
  std::optional<std::uint32_t> pointer_address;
  std::uint32_t source_start = 0;
  std::uint32_t source_end = 0;
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;
  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};

// `base` with every cycle value moved `offset` cycles later; fails with
// "receive offset overflow".
Result<ReceiveRowTiming> receive_row_timing_from_base(const ReceiveRowTiming& base,
                                                      std::uint32_t offset);

// The window of a receive of `received_words` words whose row analysed at offset 0 is `base`,
// placed at `schedule_offset` after the receive `previous`; fails when the row lacks a control
// the window needs ("receive pointer event", ...) or a cycle leaves 32 bits.
Result<ScheduledReceiverWindow> scheduled_receive_window(
    const ReceiveRowTiming& base, std::uint32_t schedule_offset, std::uint32_t received_words,
    const std::optional<ReceiveStream>& previous);

// An interval [start_cycles, end_cycles) during which a tile neither sends nor receives: the
// tile is the pair of a paired 64-bit sender whose row runs then.
struct TileReservation {
  std::uint32_t start_cycles = 0;
  std::uint32_t end_cycles = 0;
  friend bool operator==(const TileReservation&, const TileReservation&) = default;
};

// Everything one tile does in one exchange phase: outgoing messages and incoming receives,
// placed at schedule offsets. Failed appends leave the schedule unchanged.
class TileProgramSchedule {
 public:
  // The empty schedule: no messages, no events, no stream, event horizon 0.
  TileProgramSchedule() = default;

  // Outgoing messages in the order added.
  const std::vector<ScheduledSenderRow>& senders() const { return senders_; }
  // Receive controls of all receives, in the order added.
  const std::vector<ReceiveEvent>& receive_events() const { return receive_events_; }
  // The state left by the last receive; absent before the first.
  const std::optional<ReceiveStream>& receive_stream() const { return receive_stream_; }
  // The intervals during which the tile is reserved, in the order added.
  const std::vector<TileReservation>& reservations() const { return reservations_; }
  // The largest horizon of anything added (0 when empty).
  std::uint32_t event_cycles() const { return event_cycles_; }
  // Reserves the tile during [start_cycles, end_cycles) without adding anything: it neither
  // sends nor receives then (the pair of a paired sender whose row runs then), and its event
  // horizon rises to at least `end_cycles`. Never fails.
  void reserve(std::uint32_t start_cycles, std::uint32_t end_cycles) {
    reservations_.push_back(TileReservation{start_cycles, end_cycles});
    event_cycles_ = std::max(event_cycles_, end_cycles);
  }

  // The smallest offset >= `requested` at which `row` can be sent, its payload clear of every
  // reservation; fails with "send offset overflow" or the row's analysis error.
  Result<std::uint32_t> earliest_sender_offset(const Row& row, std::uint32_t requested) const;
  // Records `row` sent at `schedule_offset`; fails with "overlapping outgoing messages",
  // "unencodable initial send control" or "overlapping tile reservation".
  Result<void> append_sender_at(const Row& row, std::uint32_t schedule_offset);

  // The smallest offset >= `requested` at which the receiver `row` of `received_words` words
  // fits after the previous receive without colliding controls, clear of every reservation
  // (a 52-word ordinary receive writes from one cycle after its pointer control); fails with
  // "receive offset overflow" or the row's analysis error.
  Result<std::uint32_t> earliest_receiver_offset(const Row& row, std::uint32_t received_words,
                                                 std::uint32_t requested) const;
  // Records the receive at `schedule_offset` and returns its window; fails with
  // "receive address overflow", "overlapping receive streams", "overlapping tile reservation"
  // or the window's error.
  Result<ScheduledReceiverWindow> append_receiver_at(const Row& row, std::uint32_t schedule_offset,
                                                     std::uint32_t received_words);

  // The tile's program, ending at the event horizon; fails when it cannot be encoded.
  Result<std::vector<std::uint32_t>> finish() const;

  friend bool operator==(const TileProgramSchedule&, const TileProgramSchedule&) = default;

 private:
  // The phase builder's fast search records what its own checks have passed, as the appends
  // above would, without working out the row timing and windows again.
  friend class PhaseProgramBuilder;

  std::vector<ScheduledSenderRow> senders_;
  std::vector<ReceiveEvent> receive_events_;
  std::optional<ReceiveStream> receive_stream_;
  std::vector<TileReservation> reservations_;
  std::uint32_t event_cycles_ = 0;
};

// `ReceiveStream { next_address: Some(0x00060100), ... }`.
std::string to_string(const ReceiveStream& stream);
// Debug form naming every field of the window.
std::string to_string(const ScheduledReceiverWindow& window);
// Debug form with the messages, events, stream and horizon.
std::string to_string(const TileProgramSchedule& schedule);
// Writes the debug form of `stream`.
std::ostream& operator<<(std::ostream& out, const ReceiveStream& stream);
// Writes the debug form of `window`.
std::ostream& operator<<(std::ostream& out, const ScheduledReceiverWindow& window);
// Writes the debug form of `schedule`.
std::ostream& operator<<(std::ostream& out, const TileProgramSchedule& schedule);

}  // namespace vantor::exchange
