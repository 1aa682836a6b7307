// The two ways the phase program builder searches and places transfers, behind one interface:
// the reference search asks each tile's own schedule and rebuilds whole programs; the indexed
// search keeps every tile in cycle order and resumes trial builds where a transfer changes them.
// Both give the same offsets, errors, schedules and programs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "schedule/phase_search_index.hpp"
#include "vantor/exchange/decode.hpp"
#include "vantor/exchange/error.hpp"
#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/phase_search.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange {

// A builder's search over the tile schedules it is given; every change to those schedules goes
// through append_at.
class PhaseSearchStrategy {
 public:
  virtual ~PhaseSearchStrategy() = default;

  // A copy searching the same way, with its own state.
  virtual std::unique_ptr<PhaseSearchStrategy> clone() const = 0;

  // The builder's earliest_transfer_offset on `tiles`.
  virtual Result<std::uint32_t> earliest_offset(const std::vector<TileProgramSchedule>& tiles,
                                                const TransferRequest& request,
                                                std::uint32_t requested,
                                                OffsetRaise* why) const = 0;

  // The builder's transfer_is_encodable_at on `tiles`.
  virtual Result<void> encodable_at(const std::vector<TileProgramSchedule>& tiles,
                                    const TransferRequest& request,
                                    std::uint32_t schedule_offset) const = 0;

  // The builder's append_transfer_at on `tiles`: the transfer's timing, with the transfer
  // recorded, or the first error with `tiles` unchanged.
  virtual Result<PhaseTransferTiming> append_at(std::vector<TileProgramSchedule>& tiles,
                                                const TransferRequest& request,
                                                std::uint32_t schedule_offset) = 0;

  // The program of tile `tile` (below the tile count, with a horizon above 0) as finish()
  // gives it.
  virtual Result<std::vector<std::uint32_t>> program(const std::vector<TileProgramSchedule>& tiles,
                                                     std::uint16_t tile) const = 0;

  // What validate_tile_program gives for `words`, the program of tile `tile`, checked against
  // what was placed on the tile: by default its schedule in `tiles`.
  virtual Result<PlanProgramDiagnostic> validate(const std::vector<TileProgramSchedule>& tiles,
                                                 std::uint16_t tile,
                                                 std::span<const std::uint32_t> words) const;
};

namespace detail {

// The timing of `request` at `schedule_offset` on `tiles`, as the builder's transfer_timing_at
// gives it (both searches share it).
Result<PhaseTransferTiming> transfer_timing_at(const std::vector<TileProgramSchedule>& tiles,
                                               const TransferRequest& request,
                                               std::uint32_t schedule_offset);

// The reference search.
std::unique_ptr<PhaseSearchStrategy> make_reference_search();

// One reference search shared by every moved-from builder: it keeps no state of its own, so a
// moved-from builder searches its (empty) tiles as an empty reference builder does.
PhaseSearchStrategy& shared_reference_search();

// The indexed search over `tile_count` empty tiles, recording its appends with `recording`
// (which must outlive it).
std::unique_ptr<PhaseSearchStrategy> make_indexed_search(std::uint16_t tile_count,
                                                         const ScheduleRecording& recording);

}  // namespace detail
}  // namespace vantor::exchange
