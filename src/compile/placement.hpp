// What the phase compiler's passes share: every transfer planned once, errors that name it, and
// a phase as placed before its finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "schedule/rules.hpp"
#include "vantor/exchange/compile.hpp"

namespace vantor::exchange::detail {

// One transfer of the description, planned and ready to place.
struct PlannedTransfer {
  const Transfer* transfer = nullptr;
  MulticastPlan plan;
  std::vector<std::uint16_t> reserved;
};

// The error of transfer `index` of the description.
CompileError transfer_error(std::span<const Transfer> transfers, std::size_t index,
                            const ExchangeError& error);

// Checks the buffers, then plans every transfer; fails with the buffer problem, the first
// transfer that cannot be planned, or cancelled_error() when `options.cancel` asks.
CompileResult<std::vector<PlannedTransfer>> plan_all(const Topology& topology,
                                                     std::span<const Transfer> transfers,
                                                     const CompileOptions& options = {});

// Whether `options.cancel` asks to stop now.
bool cancel_requested(const CompileOptions& options);

// The error of a cancelled compile, and whether `error` is one.
CompileError cancelled_error();
bool is_cancelled(const CompileError& error);

// The phase's lower bound from the planned transfers (see phase_lower_bound).
CompileResult<std::uint32_t> lower_bound_of(const Topology& topology,
                                            std::span<const Transfer> transfers,
                                            std::span<const PlannedTransfer> planned);

// A phase placed in some order, before its finish.
struct PlacedPhase {
  PhaseProgramBuilder builder;
  std::vector<TransferPlacement> placements;  // indexed like the description
  std::vector<std::size_t> order;
  std::uint32_t horizon = 0;  // the largest placed horizon
  // Per transfer, how many of the transfers that must precede it are not placed yet.
  std::vector<std::uint32_t> waiting_on;
  // Transfers whose last predecessor was placed since the trial last took them out.
  std::vector<std::size_t> newly_ready;
  // Per tile, the receive payload cycles of the transfers not placed yet (empty when the trials
  // do not prune).
  std::vector<std::uint64_t> receive_left;
  // Per transfer, whether it is placed (empty when the phase's data orders nothing).
  std::vector<char> placed;
  // Per transfer, whether the trial has asked for its offset, and how many transfers not placed
  // yet it has not asked about (both empty or 0 unless the trial asks for every transfer's offset
  // before it places it).
  std::vector<char> probed;
  std::size_t unprobed = 0;
};

// The receive windows of placed transfers, each at its offset as without a previous receive
// (one control more than the program may hold, never one fewer): for receive `first[k] + r`
// (receiver r of transfer k) its busy interval and the cycles of its controls,
// `controls[control_begin[n]..control_begin[n + 1])`.
struct PlacedReceiveWindows {
  std::vector<std::size_t> first;
  std::vector<BusyInterval> busy;
  std::vector<std::size_t> control_begin;
  std::vector<std::uint32_t> controls;

  // The control cycles of receiver `r` of transfer `k`.
  std::span<const std::uint32_t> controls_of(std::size_t k, std::size_t r) const {
    const std::size_t n = first[k] + r;
    return std::span(controls).subspan(control_begin[n], control_begin[n + 1] - control_begin[n]);
  }
};

// The receive windows of every placed transfer; fails with the transfer whose receive row
// has no timing at its offset.
CompileResult<PlacedReceiveWindows> placed_receive_windows(
    std::span<const Transfer> transfers, std::span<const PlannedTransfer> planned,
    std::span<const TransferPlacement> placements);

// Completes the cause of every placement, placed in `order`, that the search left naming a
// rule and a tile: the earlier transfer holding that tile, and until when. An outgoing port
// refused one cycle earlier for no send there was refused for a reservation (TileReserved) or
// a receive control (ReceiveControl); an incoming stream, for a reservation the receive moved
// past or the tile's previous receive.
void resolve_placement_causes(std::span<const Transfer> transfers,
                              std::span<const PlannedTransfer> planned,
                              const PlacedReceiveWindows& windows,
                              std::span<TransferPlacement> placements,
                              std::span<const std::size_t> order, std::size_t tile_count);

// The origin of every word of `programs` (see WordOrigin), from the transfers, their placements
// and receive windows; fails with the programs' decoding error or "unknown encoded exchange
// instruction".
CompileResult<std::vector<std::vector<WordOrigin>>> phase_provenance(
    std::span<const Transfer> transfers, const PlacedReceiveWindows& windows,
    std::span<const TransferPlacement> placements, const PhasePrograms& programs);

}  // namespace vantor::exchange::detail
