// What the phase compiler's passes share: every transfer planned once, errors that name it, and
// a phase as placed before its finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "schedule/rules.hpp"
#include "vantor/exchange/compile.hpp"

namespace vantor::exchange::detail {

// One transfer of the description, planned and ready to place.
struct PlannedTransfer {
  MulticastPlan plan;
  std::vector<std::uint16_t> reserved;
};

// The tiles that every transfer of a phase reserves, held compactly: nothing at all while no
// transfer reserves a tile (only paired transfers do).
class ReservedTiles {
 public:
  // Appends the tiles of the next transfer.
  void push_back(std::span<const std::uint16_t> tiles);
  // The tiles of transfer i.
  std::span<const std::uint16_t> operator[](std::size_t i) const;

 private:
  std::size_t count_ = 0;
  std::vector<std::size_t> end_;  // kept from the first transfer that reserves a tile on
  std::vector<std::uint16_t> tiles_;
};

// The plans of a phase's transfers, indexed like the description: all of them kept, or none,
// each made again when asked for. A compile that keeps no placements and no word origins keeps
// no plan: on a full board the plans weigh more than the description itself, and making one
// again costs a small part of the builder search it serves.
class PhasePlans {
 public:
  // The plans kept in `planned` (not owned).
  PhasePlans(std::span<const PlannedTransfer> planned) : kept_(planned) {}
  PhasePlans(const std::vector<PlannedTransfer>& planned) : kept_(planned) {}
  // No plan kept: each is made from `transfers` on `topology` when asked for, the tiles they
  // reserve read from `reserved` (neither owned). Every transfer must plan (check_plans, or
  // plan_all, has succeeded on them).
  PhasePlans(const Topology& topology, const TransferTable& transfers,
             const ReservedTiles& reserved)
      : topology_(&topology), transfers_(&transfers), reserved_(&reserved) {}

  std::size_t size() const { return topology_ != nullptr ? transfers_->size() : kept_.size(); }
  // Transfer i's plan. One made again is valid until a plan of another transfer is asked for.
  const PlannedTransfer& operator[](std::size_t i) const;
  // The tiles transfer i reserves (PlannedTransfer::reserved), without planning it again.
  std::span<const std::uint16_t> reserved(std::size_t i) const {
    return topology_ == nullptr ? std::span<const std::uint16_t>(kept_[i].reserved)
                                : (*reserved_)[i];
  }
  // The plans kept (empty when none is).
  std::span<const PlannedTransfer> kept() const { return kept_; }

 private:
  std::span<const PlannedTransfer> kept_;
  const Topology* topology_ = nullptr;
  const TransferTable* transfers_ = nullptr;
  const ReservedTiles* reserved_ = nullptr;
  mutable std::size_t made_for_ = SIZE_MAX;
  mutable PlannedTransfer made_;
};

// The error of transfer `index` of the description.
CompileError transfer_error(const TransferTable& transfers, std::size_t index,
                            const ExchangeError& error);

// Checks the buffers, then plans every transfer; fails with the buffer problem, the first
// transfer that cannot be planned, or cancelled_error() when `options.cancel` asks.
CompileResult<std::vector<PlannedTransfer>> plan_all(const Topology& topology,
                                                     const TransferTable& transfers,
                                                     const CompileOptions& options = {});

// Checks the buffers and plans every transfer as plan_all does, keeping no plan but the tiles
// each reserves (in `reserved`, when given); fails as it.
CompileResult<void> check_plans(const Topology& topology, const TransferTable& transfers,
                                const CompileOptions& options = {},
                                ReservedTiles* reserved = nullptr);

// Whether `options.cancel` asks to stop now.
bool cancel_requested(const CompileOptions& options);

// The error of a cancelled compile, and whether `error` is one.
CompileError cancelled_error();
bool is_cancelled(const CompileError& error);

// The earliest end of k transfers that run one after another in some order: each starts no
// earlier than its `not_before` and at least separation[a * k + b] cycles after a when it follows
// a, and the last lasts its `horizon` after its offset. Exact over every order, in O(2^k k^2)
// time and O(2^k k) room, so k stays small (at most 10 where it is called).
std::uint64_t shortest_sequence(std::span<const std::uint64_t> not_before,
                                std::span<const std::uint64_t> horizon,
                                std::span<const std::uint64_t> separation);
// No later than shortest_sequence of the same, in O(k^3) for any k: the cheapest cycle cover of
// the separations closed through one more node (from it to each transfer its `not_before`, from
// each back to it its `horizon`), which counts that every transfer is followed by another.
std::uint64_t sequence_cover_bound(std::span<const std::uint64_t> not_before,
                                   std::span<const std::uint64_t> horizon,
                                   std::span<const std::uint64_t> separation);

// The transfers' busy intervals on every port (a tile's outgoing port or its incoming stream),
// each counted from its transfer's offset, for the bound of sets of transfers every two of which
// share a port (docs/compile.md, "The lower bound").
class SharedPortSets {
 public:
  // Only ports of at most this many transfers seed a set or bring candidates into one: through
  // a port of more, a set grows into that port's own transfers, which its port bound counts.
  static constexpr std::uint32_t FEW_TRANSFERS = 24;
  // Starts the next transfer: the earliest offset it may take and its horizon from its offset. A
  // transfer given no spans joins no set.
  void add_transfer(std::uint32_t not_before, std::uint32_t horizon);
  // One interval [start, end) of the last transfer added on `port`, in increasing port order.
  void add_span(std::uint32_t port, std::uint32_t start, std::uint32_t end);
  // Ports from `port` on have no bound of their own (a tile's mux, beside its payload ports): a
  // set holding an interval on one of them is worked out even when it is one port's transfers.
  void set_unbounded_from(std::uint32_t port) { unbounded_from_ = port; }
  // The largest bound of the sets grown from the busiest ports; 0 when none grows.
  std::uint64_t bound() const;

 private:
  struct Span {
    std::uint32_t port, start, end;
  };
  std::span<const Span> spans_of(std::size_t transfer) const;
  // Whether transfer a comes before b by what they are (their intervals, not_before and
  // horizon), not by their places in the description: equal ones bound alike.
  bool before(std::size_t a, std::size_t b) const;
  // Whether transfers a and b have an interval on one port.
  bool share(std::size_t a, std::size_t b) const;
  // The fewest cycles by which b's offset follows a's when it is not earlier.
  std::uint64_t step(std::size_t a, std::size_t b) const;
  // The earliest end of the transfers of `set` (pairwise sharing a port) in any order.
  std::uint64_t chain_bound(std::span<const std::size_t> set) const;

  std::vector<Span> spans_;
  std::vector<std::uint32_t> first_span_;
  std::vector<std::uint32_t> not_before_, horizon_;
  std::uint32_t unbounded_from_ = std::numeric_limits<std::uint32_t>::max();
};

// The phase's lower bound from the planned transfers (see phase_lower_bound).
CompileResult<std::uint32_t> lower_bound_of(const Topology& topology,
                                            const TransferTable& transfers,
                                            const PhasePlans& planned);

// One placed transfer's timing as a PlacementTable keeps it: the sender's cycles, and the
// per-receiver cycles as views into the table (valid until the table changes).
struct TimingView {
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t sender_horizon = 0;
  std::span<const std::uint32_t> receiver_payload_starts;
  std::span<const std::uint32_t> receiver_payload_ends;
  std::span<const std::uint32_t> receiver_horizons;
  std::uint32_t horizon = 0;
};

// The view of `timing` (valid while `timing` lives).
TimingView view_of(const PhaseTransferTiming& timing);

// The placements of a phase in compact form, indexed like the description: per transfer one
// fixed-size row (offset, sender timing, cause) and the per-receiver cycles of all transfers in
// shared flat arrays. A phase of a million transfers keeps tens of bytes per transfer here, not
// three heap vectors each.
class PlacementTable {
 public:
  PlacementTable() = default;
  // Room for every transfer of `transfers`: each at offset 0 with zero cycles for each of its
  // receivers and the Start cause until it is set. Without `causes`, the table keeps no cause:
  // cause() then gives the Start cause, whatever was set.
  explicit PlacementTable(const TransferTable& transfers, bool causes = true);

  std::size_t size() const { return rows_.size(); }
  // The receivers of transfer i that the table has room for.
  std::size_t receivers(std::size_t i) const { return first_[i + 1] - first_[i]; }

  // Records transfer i at `offset` with `timing` and `cause`. The timing's per-receiver entries
  // beyond the transfer's receivers are dropped (the builder gives exactly one per receiver).
  void set(std::size_t i, std::uint32_t offset, const PhaseTransferTiming& timing,
           const PlacementCause& cause);
  // Replaces the cause of transfer i (nothing when the table keeps no causes).
  void set_cause(std::size_t i, const PlacementCause& cause);

  std::uint32_t offset(std::size_t i) const { return rows_[i].offset; }
  std::uint32_t horizon(std::size_t i) const { return rows_[i].horizon; }
  // The timing of transfer i; its spans point into the table.
  TimingView timing(std::size_t i) const;
  PlacementCause cause(std::size_t i) const;
  // Transfer i's placement in the library's public form.
  TransferPlacement placement(std::size_t i) const;
  // Every placement in public form; the table is left empty.
  std::vector<TransferPlacement> release() &&;

  friend bool operator==(const PlacementTable&, const PlacementTable&) = default;

 private:
  static constexpr std::uint64_t NO_TRANSFER = UINT64_MAX;
  struct Row {
    std::uint32_t offset = 0;
    std::uint32_t payload_start = 0;
    std::uint32_t payload_end = 0;
    std::uint32_t sender_horizon = 0;
    std::uint32_t horizon = 0;
    friend bool operator==(const Row&, const Row&) = default;
  };
  struct Cause {
    std::uint64_t transfer = NO_TRANSFER;  // the cause's transfer
    std::uint32_t until = 0;
    std::uint16_t tile = 0;  // the cause's tile when has_tile
    PlacementRule rule = PlacementRule::Start;
    bool has_tile = false;
    friend bool operator==(const Cause&, const Cause&) = default;
  };
  std::vector<Row> rows_;
  std::vector<Cause> causes_;       // one per row, or none
  std::vector<std::size_t> first_;  // transfer i's receivers are [first_[i], first_[i + 1])
  std::vector<std::uint32_t> receiver_starts_;
  std::vector<std::uint32_t> receiver_ends_;
  std::vector<std::uint32_t> receiver_horizons_;
};

// A phase placed in some order, before its finish.
struct PlacedPhase {
  PhaseProgramBuilder builder;
  PlacementTable placements;  // indexed like the description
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
  // The builder's finish, once finish_now has run (the builder is then empty).
  std::optional<Result<PhasePrograms>> programs;
};

// Finishes the phase's builder now, unless done already, keeping its programs or its error and
// releasing its schedules and search index and what placing it needed: a phase kept as the best
// while later trials place theirs holds only its order, programs and, with `placements` (when
// the compile keeps placements or word origins, which are worked out from them), placements.
// TrialContext::set_best reads the placements: a phase finished without them is never handed to
// it again.
void finish_now(PlacedPhase& phase, bool placements = true);

// The phase's programs: what finish_now kept, or the builder finished now.
Result<PhasePrograms> finished_programs(PlacedPhase& phase);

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
CompileResult<PlacedReceiveWindows> placed_receive_windows(const TransferTable& transfers,
                                                           const PhasePlans& planned,
                                                           const PlacementTable& placements);

// Completes the cause of every placement, placed in `order`, that the search left naming a
// rule and a tile: the earlier transfer holding that tile, and until when. An outgoing port
// refused one cycle earlier for no send there was refused for a reservation (TileReserved) or
// a receive control (ReceiveControl); an incoming stream, for a reservation the receive moved
// past or the tile's previous receive.
void resolve_placement_causes(const TransferTable& transfers, const PhasePlans& planned,
                              const PlacedReceiveWindows& windows, PlacementTable& placements,
                              std::span<const std::size_t> order, std::size_t tile_count);

// The origin of every word of `programs` (see WordOrigin), from the transfers, their placements
// and receive windows; fails with the programs' decoding error or "unknown encoded exchange
// instruction".
CompileResult<std::vector<std::vector<WordOrigin>>> phase_provenance(
    const TransferTable& transfers, const PlacedReceiveWindows& windows,
    const PlacementTable& placements, const PhasePrograms& programs);

}  // namespace vantor::exchange::detail
