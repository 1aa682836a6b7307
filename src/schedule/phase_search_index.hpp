// The fast search of the phase program builder: the tiles' schedules kept in cycle order with
// the emission states of their programs, so that a search probe costs little more than the
// part of a program that the transfer changes, with every offset, error and word unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vantor/exchange/decode.hpp"
#include "vantor/exchange/error.hpp"
#include "vantor/exchange/multicast_plan.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/phase_search.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange::detail {

// How the index records on a tile schedule what its own checks have passed, exactly as the
// schedule's append would, without working out the row timing and windows again. The builder,
// which the schedules let record, gives it.
struct ScheduleRecording {
  // Whether the schedules keep their messages and receive events. When they do not, only the
  // index holds them, once, and the schedules keep the stream, reservations and horizon alone.
  bool contents = true;
  // Adds `message`, raising the horizon to at least `row_horizon`.
  void (*sender)(TileProgramSchedule& tile, const ScheduledSenderRow& message,
                 std::uint32_t row_horizon);
  // Removes the teardown at `removed_teardown` (a source cutover), adds `events`, leaves
  // `stream` and raises the horizon to at least `row_horizon`.
  void (*receive)(TileProgramSchedule& tile, std::span<const ReceiveEvent> events,
                  std::optional<std::uint32_t> removed_teardown, const ReceiveStream& stream,
                  std::uint32_t row_horizon);
};

// The index behind PhaseSearch::Fast, one entry per tile. It mirrors the tile schedules that
// it is given: every change to them must go through append_transfer_at.
class PhaseSearchIndex {
 public:
  // An index of `tile_count` empty tiles.
  explicit PhaseSearchIndex(std::uint16_t tile_count = 0);
  ~PhaseSearchIndex();
  PhaseSearchIndex(const PhaseSearchIndex& other);
  PhaseSearchIndex& operator=(const PhaseSearchIndex& other);
  PhaseSearchIndex(PhaseSearchIndex&&) noexcept;
  PhaseSearchIndex& operator=(PhaseSearchIndex&&) noexcept;

  // What the reference earliest_transfer_offset returns on `tiles`, offset or error.
  Result<std::uint32_t> earliest_transfer_offset(const std::vector<TileProgramSchedule>& tiles,
                                                 const TransferRequest& request,
                                                 std::uint32_t requested,
                                                 OffsetRaise* why = nullptr) const;

  // What the reference transfer_is_encodable_at returns on `tiles`.
  Result<void> transfer_is_encodable_at(const std::vector<TileProgramSchedule>& tiles,
                                        const TransferRequest& request,
                                        std::uint32_t schedule_offset) const;

  // When the encodability check that passed last on these tiles is of this very transfer,
  // appends it as the builder's append_transfer_at would (its timing, then the reference
  // append) without working out again what the check did, recording with `recording`, and
  // returns its timing or the append's error; nothing, with nothing changed, when the last
  // check was another one.
  Result<std::optional<PhaseTransferTiming>> append_probed_transfer(
      const ScheduleRecording& recording, std::vector<TileProgramSchedule>& tiles,
      const TransferRequest& request, std::uint32_t schedule_offset);

  // The reference append_transfer_at after its timing (with `sender_horizon`) succeeded: the
  // same error with `tiles` and the index unchanged, or the transfer recorded in both (on
  // `tiles` with `recording`).
  Result<void> append_transfer_at(const ScheduleRecording& recording,
                                  std::vector<TileProgramSchedule>& tiles,
                                  std::uint32_t sender_horizon, const TransferRequest& request,
                                  std::uint32_t schedule_offset);

  // What finish() gives for tile `tile` (below the tile count) of the schedules it mirrors,
  // whose horizon is `horizon_cycles`, built from the contents it keeps in order.
  Result<std::vector<std::uint32_t>> program(std::uint16_t tile,
                                             std::uint32_t horizon_cycles) const;

  // What validate_tile_program gives for the program `words` of tile `tile` (below the tile
  // count), whose horizon is `horizon_cycles`, checked against the contents the index keeps.
  Result<PlanProgramDiagnostic> validate(std::uint16_t tile, std::uint32_t horizon_cycles,
                                         std::span<const std::uint32_t> words) const;

  // The index's state, defined where it is used.
  struct Tiles;

 private:
  std::unique_ptr<Tiles> tiles_;
};

}  // namespace vantor::exchange::detail
