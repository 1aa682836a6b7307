// What the phase compiler's passes share: every transfer planned once, and the placement of one
// transfer at its earliest offset with errors that name it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Places transfer `index` at its earliest offset on `builder` and records where.
CompileResult<TransferPlacement> place(PhaseProgramBuilder& builder,
                                       std::span<const Transfer> transfers,
                                       const PlannedTransfer& planned, std::size_t index);

// The phase's lower bound from the planned transfers (see phase_lower_bound).
CompileResult<std::uint32_t> lower_bound_of(const Topology& topology,
                                            std::span<const Transfer> transfers,
                                            std::span<const PlannedTransfer> planned);

struct PhaseMeaning;

// A phase placed in some order, before its finish.
struct PlacedPhase {
  PhaseProgramBuilder builder;
  std::vector<TransferPlacement> placements;  // indexed like the description
  std::vector<std::size_t> order;
  std::uint32_t horizon = 0;  // the largest placed horizon
  // The data orderings every placement honours (none when null or empty), and which transfers
  // are placed, indexed like the description.
  const PhaseMeaning* meaning = nullptr;
  std::vector<char> placed = {};
};

// A phase with nothing placed yet on the topology's tiles, room for every transfer; its
// placements honour `meaning` when it is given.
PlacedPhase empty_phase(const Topology& topology, std::size_t transfer_count,
                        const CompileOptions& options, const PhaseMeaning* meaning = nullptr);

// Places transfer `index` at its earliest offset (late enough for the phase's data orderings with
// the transfers placed before it) and records it in `phase`: its placement, the horizon, the
// order, then the progress callback with (progress_base + placed, progress_total). Fails with
// the placement's error, "data ordering cannot be met" when a transfer placed before it must
// touch shared bytes after it and this transfer cannot start early enough, or cancelled_error()
// when `options.cancel` asks before it; `phase` is then unchanged.
CompileResult<void> place_next(PlacedPhase& phase, std::span<const Transfer> transfers,
                               std::span<const PlannedTransfer> planned, std::size_t index,
                               const CompileOptions& options, std::size_t progress_base,
                               std::size_t progress_total);

// Places the transfers in `order` (indices into the description, each once), honouring
// `meaning` when it is given.
CompileResult<PlacedPhase> place_in_order(const Topology& topology,
                                          std::span<const Transfer> transfers,
                                          std::span<const PlannedTransfer> planned,
                                          std::span<const std::size_t> order,
                                          const CompileOptions& options, std::size_t progress_base,
                                          std::size_t progress_total,
                                          const PhaseMeaning* meaning = nullptr);

// An order in rounds: in each round every tile sends at most once and receives at most once (a
// reserved tile does neither), transfers on the most loaded tiles first, so that phases of
// similar transfers are placed as a sequence of matchings.
std::vector<std::size_t> rounds_order(const Topology& topology, std::span<const Transfer> transfers,
                                      std::span<const PlannedTransfer> planned);

// Places the transfers in an order chosen by list scheduling: the next transfer is the one that
// can start earliest on a cheap model of every tile's ports, the most loaded tiles first on ties;
// the real search decides every offset.
CompileResult<PlacedPhase> place_optimized(const Topology& topology,
                                           std::span<const Transfer> transfers,
                                           std::span<const PlannedTransfer> planned,
                                           const CompileOptions& options, std::size_t progress_base,
                                           std::size_t progress_total);

// How place_probed ranks the transfers: by their earliest offset, ties to the one whose tiles
// have the most words left to place in all (MostLoad); or by the earliest offset less the words
// left on the transfer's busiest tile, the least slack first (LeastSlack).
enum class ProbeRule : std::uint8_t { MostLoad, LeastSlack };

// Places the transfers by list scheduling on the builder itself: the next transfer is the best
// by `rule` on the real earliest offsets, then the description's order; only the builder's
// search decides an offset.
// Fails with the first transfer that cannot be probed or placed.
CompileResult<PlacedPhase> place_probed(const Topology& topology,
                                        std::span<const Transfer> transfers,
                                        std::span<const PlannedTransfer> planned, ProbeRule rule,
                                        const CompileOptions& options, std::size_t progress_base,
                                        std::size_t progress_total);

// Places the transfers by list scheduling on the builder with a window: of the transfers whose
// real earliest offset is within half the median payload length of the earliest, the next is the
// one whose tiles have the most words left to send and receive in all, then the description's
// order; only the builder's search decides an offset. Fails like place_probed.
CompileResult<PlacedPhase> place_windowed(const Topology& topology,
                                          std::span<const Transfer> transfers,
                                          std::span<const PlannedTransfer> planned,
                                          const CompileOptions& options, std::size_t progress_base,
                                          std::size_t progress_total);

// The origin of every word of `programs` (see WordOrigin), from the planned transfers and their
// placements; fails with the programs' decoding error or "unknown encoded exchange instruction".
CompileResult<std::vector<std::vector<WordOrigin>>> phase_provenance(
    std::span<const Transfer> transfers, std::span<const PlannedTransfer> planned,
    std::span<const TransferPlacement> placements, const PhasePrograms& programs);

}  // namespace vantor::exchange::detail
