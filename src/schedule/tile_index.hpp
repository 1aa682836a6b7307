// A tile schedule's contents kept in cycle order, with the emission states of its program at
// known cut points, so that the fast phase search can answer the questions of the tile's own
// searches and of a trial program build without copying the schedule or rebuilding the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "schedule/cut_points.hpp"
#include "vantor/exchange/emit.hpp"
#include "vantor/exchange/error.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange::detail {

// One change to a tile: a message added, or a receive added (its events, and the teardown that
// a source cutover removes), with the schedule's horizon afterwards.
struct TileChange {
  std::optional<ScheduledSenderRow> message;
  std::optional<SenderPayload> payload;  // the message's sender payload, when its row has one
  std::vector<ReceiveEvent> events;      // sorted by cycles, in the order the receive adds them
  std::optional<std::uint32_t> removed_teardown;  // cycles of the removed OrdinaryNeutral event
  std::uint32_t event_cycles = 0;
  bool horizon_kept = false;  // event_cycles is the schedule's horizon before the change
  // The row at the offset: its payload interval and its own horizon, and for a receive the
  // stream it leaves.
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t row_horizon = 0;
  std::optional<ReceiveStream> stream;
};

// A trial build of a tile with a change: everything from the resumed cut point on.
struct TrialBuild {
  std::size_t resumed = 0;  // index of the checkpoint resumed from (0: the program's start)
  // The tile's events from that cut point on, when the change alters them (else they stay as
  // recorded and this is empty).
  bool events_changed = false;
  std::vector<ReceiveEvent> events;
  // The new message, its sender payload and its index among the tile's messages, if the
  // change adds one.
  std::optional<ScheduledSenderRow> message;
  std::optional<SenderPayload> message_payload;
  std::size_t message_at = 0;
  std::vector<EmissionCheckpoint> checkpoints;  // the cut points met after it
  // Index of the tile's old cut point at which the emission met the old one again (same place,
  // same state, nothing changed after it): from there on the old program stands.
  std::optional<std::size_t> converged;
  // Index of the tile's old cut point from which all old ones stand with the word parity
  // flipped, moved by the shifts below (the build's own cut points come before them).
  std::optional<std::size_t> flipped_tail;
  std::int64_t event_shift = 0;  // how far the old cut points after it move
  std::int64_t message_shift = 0;
};

// Where a trial emission may stop early: the old program's cut points, and what the change
// moved. With `old` null the emission runs to the end. Where the emission meets an old cut
// point in the same state but for the word parity, the old parity-free steps after it are
// taken over with the parity flipped instead of being emitted again.
struct Convergence {
  const CutPoints* old = nullptr;
  std::size_t first_after = 0;     // index of the first old cut point after the resumed one
  std::uint64_t last_touched = 0;  // the last cycle the change touches
  std::int64_t event_shift = 0;    // events added less events removed
  std::int64_t message_shift = 0;  // messages added
};

// The ordered view of one tile schedule. It mirrors the schedule through commit(); a default
// index mirrors the empty schedule.
class TileIndex {
 public:
  // What `schedule`.earliest_sender_offset(row, requested) returns, the schedule's
  // reservations being `reservations`.
  Result<std::uint32_t> earliest_sender_offset(
      const Row& row, std::uint32_t requested,
      std::span<const TileReservation> reservations = {}) const;
  // The same, given the sender row's timing at offset 0 (sender_row_timing(row, 0)).
  Result<std::uint32_t> earliest_sender_offset(
      const SenderRowTiming& row_timing, std::uint32_t requested,
      std::span<const TileReservation> reservations = {}) const;
  // What `schedule`.earliest_receiver_offset(row, received_words, requested) returns.
  Result<std::uint32_t> earliest_receiver_offset(const TileProgramSchedule& schedule,
                                                 const Row& row, std::uint32_t received_words,
                                                 std::uint32_t requested) const;

  // The same, given the receive row's timing at offset 0 (receive_row_timing(row, 0)); with
  // `accepted`, also the receive window at the offset returned.
  Result<std::uint32_t> earliest_receiver_offset(const TileProgramSchedule& schedule,
                                                 const ReceiveRowTiming& row_timing,
                                                 std::uint32_t received_words,
                                                 std::uint32_t requested,
                                                 ScheduledReceiverWindow* accepted = nullptr) const;

  // The change that `schedule`.append_sender_at(row, schedule_offset) would make, or its error.
  // With `row_timing`, the sender row's timing at offset 0 is not worked out again.
  Result<TileChange> sender_change(const TileProgramSchedule& schedule, const Row& row,
                                   std::uint32_t schedule_offset,
                                   const SenderRowTiming* row_timing = nullptr) const;
  // The change that `schedule`.append_receiver_at(row, schedule_offset, received_words) would
  // make, or its error.
  Result<TileChange> receiver_change(const TileProgramSchedule& schedule, const Row& row,
                                     std::uint32_t schedule_offset,
                                     std::uint32_t received_words) const;

  // The same, given the receive row's timing at offset 0 and, when known (else null), the
  // receive window at `schedule_offset` on this schedule, written into `change` (its buffers
  // are used again; unspecified on failure).
  Result<void> receiver_change(const TileProgramSchedule& schedule,
                               const ReceiveRowTiming& row_timing, std::uint32_t schedule_offset,
                               std::uint32_t received_words, const ScheduledReceiverWindow* known,
                               TileChange& change) const;

  // The outcome of finish() on the schedule with `change` applied: the same error, or `build`
  // filled with the trial build to commit with the change (its buffers are used again).
  Result<void> trial_build(const TileChange& change, TrialBuild& build) const;

  // Takes over a change that the schedule has recorded, with its trial build.
  void commit(const TrialBuild& build);

  // The schedule's events in cycle order, its messages in start order, and the cut points of
  // its program (what a whole emission of them from the program's start meets), the last as a
  // copy.
  const std::vector<ReceiveEvent>& events() const { return events_; }
  const std::vector<ScheduledSenderRow>& messages() const { return messages_; }
  const std::vector<SenderPayload>& payloads() const { return payloads_; }
  std::vector<EmissionCheckpoint> checkpoints() const { return checkpoints_.all(); }

 private:
  std::vector<ReceiveEvent> events_;          // sorted by cycles, recording order within one
  std::vector<ScheduledSenderRow> messages_;  // sorted by start (they never overlap)
  std::vector<SenderPayload> payloads_;       // sender_payload of each message's row
  CutPoints checkpoints_;                     // after the program's start
  // The cycles between each message's end and the next one's start, and the largest of every
  // GAP_BLOCK of them, so that a sender search finds the first gap a message fits in without
  // walking every message packed before it.
  std::vector<std::uint32_t> gaps_;
  std::vector<std::uint32_t> gap_blocks_;
  static constexpr std::size_t GAP_BLOCK = 64;
  // The first message from index `from` on whose gap to the next is at least `length` cycles,
  // or the last message.
  std::size_t first_gap_at_least(std::size_t from, std::uint64_t length) const;
  // Works the gaps out again from message `from` on, after messages were inserted there.
  void gaps_changed_from(std::size_t from);
};

// A tile's messages from a cut point on, in start order: recorded ones, with perhaps one new
// message at index `at` among them.
// With each message, its sender payload when known (`payloads` parallel to `recorded`, or
// empty; `added_payload` null when not known).
class MessageSequence {
 public:
  explicit MessageSequence(std::span<const ScheduledSenderRow> recorded,
                           std::span<const SenderPayload> payloads = {})
      : recorded_(recorded), payloads_(payloads) {}
  MessageSequence(std::span<const ScheduledSenderRow> recorded,
                  std::span<const SenderPayload> payloads, const ScheduledSenderRow& added,
                  const SenderPayload* added_payload, std::size_t at)
      : recorded_(recorded),
        payloads_(payloads),
        added_(&added),
        added_payload_(added_payload),
        at_(at) {}

  std::size_t size() const { return recorded_.size() + (added_ != nullptr ? 1 : 0); }
  const ScheduledSenderRow& operator[](std::size_t i) const {
    if (added_ == nullptr || i < at_) {
      return recorded_[i];
    }
    return i == at_ ? *added_ : recorded_[i - 1];
  }
  // The sender payload of message i, or null when not known.
  const SenderPayload* payload(std::size_t i) const {
    if (added_ != nullptr && i >= at_) {
      if (i == at_) {
        return added_payload_;
      }
      --i;
    }
    return payloads_.empty() ? nullptr : &payloads_[i];
  }

 private:
  std::span<const ScheduledSenderRow> recorded_;
  std::span<const SenderPayload> payloads_;
  const ScheduledSenderRow* added_ = nullptr;
  const SenderPayload* added_payload_ = nullptr;
  std::size_t at_ = 0;
};

// Where an emission stopped early: at an old cut point met in the same state (from there on
// the old cut points stand, moved past the change), or past the last old cut point with every
// old one from `flipped_tail` on taken over with the word parity flipped.
struct EmissionEnd {
  std::optional<std::size_t> converged;
  std::optional<std::size_t> flipped_tail;
};

// Emits the program of a schedule from the cut point `from`, given its events and messages from
// that point on (`events`[0] has index from.event_index), appending the cut points met; returns
// the first error of the program build, exactly as the whole build would meet it.
// With `convergence`, stops at the first cut point after the change where the state equals that
// of the old program at the same place, and takes over the old cut points it can.
Result<EmissionEnd> emit_from_checkpoint(const EmissionCheckpoint& from,
                                         std::span<const ReceiveEvent> events,
                                         const MessageSequence& messages,
                                         std::uint32_t horizon_cycles,
                                         std::vector<EmissionCheckpoint>& checkpoints,
                                         const Convergence& convergence = {});

}  // namespace vantor::exchange::detail
