// What the order trials share: the planned phase, the precedence between its transfers, the
// budget of builder searches, and the one step through which every trial probes and places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compile/meaning.hpp"
#include "compile/placement.hpp"

namespace vantor::exchange::detail {

// What a trial asks of the context for one transfer: its earliest offset on the phase as placed
// (Probe), or to be placed there (Place).
enum class Step : std::uint8_t { Probe, Place };

// The builder searches a trial needs for each transfer at least: its placement, and for a trial
// that asks for every transfer's offset before it places it, that probe too.
enum class TrialNeeds : std::uint8_t { Place = 1, ProbeAndPlace = 2 };

// The state shared by every trial of one compile.
class TrialContext {
 public:
  // The planned phase; every transfer may be placed at any time (no precedence) and the budget
  // is unlimited until set_budget.
  TrialContext(const Topology& topology, const TransferTable& transfers, PhasePlans planned,
               const CompileOptions& options);

  const Topology& topology() const { return topology_; }
  const TransferTable& transfers() const { return transfers_; }
  // The plans, kept or made again as asked for (see PhasePlans).
  const PhasePlans& planned() const { return planned_; }
  std::size_t size() const { return transfers_.size(); }
  // Whether the compile keeps placements or word origins, for which a phase kept as the best
  // keeps its placements.
  bool keeps_placements() const { return options_.keep_placements || options_.keep_provenance; }
  // The effort the optimizer runs at: CompileOptions::effort until set_effort.
  std::uint32_t effort() const { return effort_; }
  void set_effort(std::uint32_t effort) { effort_ = effort; }

  // Requires every transfer of before[i] to be placed before transfer i. Call before any trial.
  void set_precedence(std::vector<std::vector<std::size_t>> before);
  // The transfers that must be placed before transfer i.
  std::span<const std::size_t> before(std::size_t i) const {
    return before_.empty() ? std::span<const std::size_t>() : before_[i];
  }

  // Makes every step honour the phase's data orderings (none when null or empty): a transfer is
  // placed late enough for those with the transfers placed before it, and the first of every
  // ordering outside a cycle of orderings precedes the second. Call before any trial.
  void set_meaning(const PhaseMeaning* meaning);

  // A phase with nothing placed, every transfer without predecessors ready. With
  // TrialNeeds::ProbeAndPlace the trial promises to probe every transfer before placing it, so
  // step() counts a probe of each transfer not yet asked about among the searches it must have.
  PlacedPhase empty(TrialNeeds needs = TrialNeeds::Place) const;
  // True when every predecessor of transfer i is placed in `phase`.
  bool ready(const PlacedPhase& phase, std::size_t i) const { return phase.waiting_on[i] == 0; }
  // The earliest offset transfer i may take given what `phase` holds: its not_before.
  std::uint32_t earliest_allowed(const PlacedPhase& phase, std::size_t i) const;

  // The one step of every trial. Probe: the builder's earliest offset for ready transfer i.
  // Place: places it there and records it (placement, horizon, order, progress), then moves the
  // transfers it was the last predecessor of to phase.newly_ready. Both honour the data
  // orderings. Every step is one builder search against the budget. Nothing (std::nullopt) when
  // the trial must stop: the budget left cannot cover this search and the ones the trial still
  // must make (a placement per transfer not yet placed, and a probe per transfer not yet asked
  // about when the phase was made with TrialNeeds::ProbeAndPlace), so it cannot finish; or its
  // horizon has reached the best kept so far, so it cannot end shorter. Fails with the builder's
  // error naming the transfer, "data ordering cannot be met" when a transfer placed before must
  // touch shared bytes after this one and this one cannot start early enough, or cancelled_error()
  // once CompileOptions::cancel asks; `phase` is then unchanged.
  CompileResult<std::optional<std::uint32_t>> step(PlacedPhase& phase, std::size_t i, Step step);

  // Counts `searches` that a trial makes on its own model in place of builder searches against
  // the budget, as step() counts a search; false (nothing counted) when the budget left cannot
  // cover them and a placement per transfer not yet placed in `phase`: the trial must stop.
  bool spend(const PlacedPhase& phase, std::uint64_t searches);

  // Lets the next trial make at most `searches` builder searches, or any number (nullopt).
  void set_budget(std::optional<std::uint64_t> searches);
  // The builder searches left to the running trial (the maximum when unlimited).
  std::uint64_t budget_left() const;
  // Builder searches made since the context was made, and those of them made under a budget.
  std::uint64_t searches() const { return searches_; }
  std::uint64_t metered_searches() const { return metered_; }

  // Lets the trials stop as soon as what is placed proves they cannot end shorter than the best:
  // receives on a tile follow each other in time, so once a receive's payload has ended there, the
  // tile's receives not yet placed need their payloads back to back and then at least the
  // shortest tail of a receive on the tile. Times every transfer alone; fails like the lower bound.
  CompileResult<void> enable_pruning();

  // The most transfers on one port (a tile's outgoing port or its incoming stream; a reserved
  // tile counts on both), known once enable_pruning() has run.
  std::size_t busiest_port_transfers() const { return busiest_port_transfers_; }

  // Trials stop once their horizon reaches that of `phase`, the best phase kept so far.
  void set_best(const PlacedPhase& phase);
  std::optional<std::uint32_t> best() const { return best_; }
  // The order of the best phase kept so far, and its transfers that end at its horizon.
  std::span<const std::size_t> best_order() const { return best_order_; }
  std::span<const std::size_t> best_late() const { return best_late_; }

  // Progress counts placements from `done`; `total` is what the callback is told in all.
  void set_progress(std::size_t done, std::size_t total) {
    progress_done_ = done;
    progress_total_ = total;
  }
  std::size_t progress_done() const { return progress_done_; }

 private:
  // The earliest offset of transfer i on `phase` that fits and honours the data orderings; when
  // `cause` is given, what kept it from an earlier one as far as the search knows it (the rule
  // and tile; the earlier transfer only for a data ordering).
  CompileResult<std::uint32_t> earliest_offset(const PlacedPhase& phase, std::size_t i,
                                               PlacementCause* cause = nullptr) const;

  const Topology& topology_;
  const TransferTable& transfers_;
  PhasePlans planned_;
  const CompileOptions& options_;
  const PhaseMeaning* meaning_ = nullptr;
  std::uint32_t effort_ = DEFAULT_COMPILE_EFFORT;
  // Empty until set_precedence: a phase without precedence keeps no list per transfer.
  std::vector<std::vector<std::size_t>> before_;
  std::vector<std::vector<std::size_t>> after_;  // the inverse of before_
  std::optional<std::uint64_t> budget_;
  std::uint64_t searches_ = 0;
  std::uint64_t metered_ = 0;
  std::uint64_t metered_at_budget_ = 0;  // metered_ when the budget was set
  std::optional<std::uint32_t> best_;
  // Pruning: per receiver of every transfer (flattened, receiver_first_[i] the first of transfer
  // i) its payload length; per tile the shortest receive tail and the total payload cycles.
  std::vector<std::size_t> receiver_first_;
  std::vector<std::uint32_t> receive_length_;
  std::vector<std::uint64_t> shortest_tail_;
  std::vector<std::uint64_t> receive_total_;
  std::size_t busiest_port_transfers_ = 0;
  std::vector<std::size_t> best_order_;
  std::vector<std::size_t> best_late_;
  std::size_t progress_done_ = 0;
  std::size_t progress_total_ = 0;
};

// How many transfers of its window the windowed trial weighs at each step.
inline constexpr std::size_t WINDOWED_CANDIDATES = 32;

// A trial's result: the phase it placed, nothing when it stopped early, or the error of the
// transfer it could not place.
using TrialResult = CompileResult<std::optional<PlacedPhase>>;

// Places the transfers in `order` (indices into the description, each once), a transfer whose
// predecessors are not all placed deferred until they are. Fails with the first transfer that
// cannot be placed, or Schedule("transfers wait on each other") naming the first one never ready.
TrialResult place_in_order(TrialContext& context, std::span<const std::size_t> order);

// What a tile is to a transfer: its source, one of its receivers, or a tile it reserves.
enum class TileRole : std::uint8_t { Source, Receiver, Reserved };

// Calls visit(tile, role, receiver index) for the source, every receiver and every reserved tile
// of transfer `t` below `tile_count` (the receiver index is 0 for the other roles).
template <typename Visit>
void for_each_tile(const TransferView& t, std::span<const std::uint16_t> reserved,
                   std::size_t tile_count, Visit&& visit) {
  if (t.source < tile_count) {
    visit(t.source, TileRole::Source, std::size_t{0});
  }
  for (std::size_t r = 0; r < t.receivers.size(); ++r) {
    if (t.receivers[r] < tile_count) {
      visit(t.receivers[r], TileRole::Receiver, r);
    }
  }
  for (std::uint16_t p : reserved) {
    if (p < tile_count) {
      visit(p, TileRole::Reserved, std::size_t{0});
    }
  }
}
// The same, with the tiles that `planned` reserves.
template <typename Visit>
void for_each_tile(const Transfer& t, const PlannedTransfer& planned, std::size_t tile_count,
                   Visit&& visit) {
  for_each_tile(t, std::span<const std::uint16_t>(planned.reserved), tile_count,
                std::forward<Visit>(visit));
}

// The words still to send from and to receive on every tile, of the transfers not yet placed;
// a reserved tile counts as both.
class WorkLeft {
 public:
  explicit WorkLeft(const TrialContext& context);
  // Takes transfer i's words off its tiles once it is placed.
  void placed(std::size_t i) { change(i, false); }
  // The words left on transfer i's ports (its source's outgoing port, its receivers' incoming
  // streams, both of a reserved tile): the most on one of them (Busiest), their sum (Ports), or
  // the sum of everything left on its tiles, sending and receiving (Tiles).
  enum class Measure : std::uint8_t { Busiest, Ports, Tiles };
  std::uint64_t on(std::size_t i, Measure measure) const;

 private:
  void change(std::size_t i, bool add);
  const TransferTable& transfers_;
  const PhasePlans& planned_;
  std::vector<std::uint64_t> send_, receive_;
};

// Which transfers a placement may have moved. A transfer's earliest offset, and the words left on
// its tiles, depend only on its own tiles (source, receivers, reserved) and on what precedes it,
// so they need asking again only once a placement has touched one of its tiles.
class TileChanges {
 public:
  explicit TileChanges(const TrialContext& context);
  // True when transfer i was never asked about or a placement has touched its tiles since.
  bool since_asked(std::size_t i) const;
  // Notes that transfer i is asked about now.
  void ask(std::size_t i) { asked_[i] = placements_ + 1; }
  // Notes that transfer i has been placed.
  void placed(std::size_t i);

 private:
  const TransferTable& transfers_;
  const PhasePlans& planned_;
  std::size_t placements_ = 0;
  std::vector<std::size_t> changed_;  // the placement count at each tile's last change
  std::vector<std::size_t> asked_;    // the placement count + 1 when each transfer was asked
};

// The sender's payload length of every transfer, in cycles; fails naming a transfer whose
// sender row cannot be timed.
CompileResult<std::vector<std::uint32_t>> payload_lengths(const TrialContext& context);

// One trial of the optimizer: a name for people, the function that runs it, and the searches it
// needs per transfer at least (a trial the budget left cannot cover is not started).
struct Trial {
  std::string_view name;
  TrialResult (*run)(TrialContext& context);
  TrialNeeds needs = TrialNeeds::Place;
};

// Every trial, in the order the optimizer runs them; the first is always run in full.
std::span<const Trial> trials();

// The trials (see trials.cpp).
TrialResult rounds_trial(TrialContext& context);
TrialResult rounds_by_size_trial(TrialContext& context);
TrialResult saturation_trial(TrialContext& context);
TrialResult model_trial(TrialContext& context);
TrialResult probed_most_load_trial(TrialContext& context);
TrialResult probed_least_slack_trial(TrialContext& context);
TrialResult windowed_trial(TrialContext& context);
TrialResult windowed_busiest_trial(TrialContext& context);
TrialResult model_windowed_trial(TrialContext& context);
TrialResult sampled_trial(TrialContext& context);
TrialResult restarts_trial(TrialContext& context);
TrialResult justified_trial(TrialContext& context);
TrialResult model_search_trial(TrialContext& context);

// The optimizer: runs the trials under the budget of CompileOptions::effort builder searches
// beyond the first trial, keeps the shortest phase, and places in the description's order
// `given` last (kept when strictly shorter, so the result is never longer). Returns the phase and
// whether it came from `given`; fails when no placement succeeds, with the error of `given`, or
// at once with cancelled_error() when the compile is cancelled.
struct Optimized {
  PlacedPhase phase;
  CompileOrder used = CompileOrder::Optimized;
};
CompileResult<Optimized> optimize(TrialContext& context, std::span<const std::size_t> given,
                                  std::uint32_t bound, std::uint32_t effort);

}  // namespace vantor::exchange::detail
