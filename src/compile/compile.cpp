// The phase compiler: plan every transfer, place the phase in the chosen order, finish it, and
// the lower bound that no order can beat.
#include <algorithm>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <limits>
#include <optional>
#include <ostream>

#include "compile/meaning.hpp"
#include "compile/placement.hpp"
#include "compile/trial_context.hpp"
#include "vantor/exchange/plans.hpp"
#include "words/debug_text.hpp"

namespace vantor::exchange {

using detail::hex_value;

namespace {}  // namespace

std::string_view to_string(CompileOrder order) {
  return order == CompileOrder::Optimized ? "optimized" : "given";
}

std::string to_string(const CompileError& error) {
  std::string out;
  if (error.transfer) {
    out = "transfers[" + std::to_string(*error.transfer) + "]";
    if (error.name) {
      out += " (" + *error.name + ")";
    }
  } else {
    out = "phase";
  }
  if (error.buffer) {
    out += ": " + to_string(*error.buffer);
    if (error.other_name) {
      out += " (" + *error.other_name + ")";
    }
    return out;
  }
  out += ": " + to_string(error.error);
  if (error.conflict) {
    const DataConflict& c = *error.conflict;
    out += " with transfers[" + std::to_string(c.other) + "]";
    if (error.other_name) {
      out += " (" + *error.other_name + ")";
    }
    out += " on tile " + std::to_string(c.tile) + ", bytes " + hex_value(c.first_byte) + ".." +
           hex_value(c.end_byte);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
  return out << to_string(error);
}

ExchangeError compile_cancelled() {
  return ExchangeError::Schedule(ScheduleReason::CompileCancelled);
}

namespace detail {

bool cancel_requested(const CompileOptions& options) {
  return options.cancel && options.cancel();
}

CompileError cancelled_error() {
  return CompileError{std::nullopt, std::nullopt, compile_cancelled(), std::nullopt, std::nullopt};
}

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

bool is_cancelled(const CompileError& error) {
  return !error.transfer && error.error.reason() == ScheduleReason::CompileCancelled;
}

CompileError transfer_error(std::span<const Transfer> transfers, std::size_t index,
                            const ExchangeError& error) {
  return CompileError{index,        transfers[index].name, error,
                      std::nullopt, std::nullopt,          std::nullopt};
}

namespace {

// Checks the buffers, then plans every transfer, calling `keep` with each plan.
template <typename Keep>
CompileResult<void> plan_each(const Topology& topology, std::span<const Transfer> transfers,
                              const CompileOptions& options, Keep&& keep) {
  if (auto problem = check_transfer_buffers(transfers)) {
    CompileError error = transfer_error(transfers, problem->buffer.transfer,
                                        ExchangeError::Schedule(schedule_reason(*problem)));
    if (problem->other) {
      error.other_name = transfers[problem->other->transfer].name;
    }
    error.buffer = std::move(*problem);
    return std::unexpected(std::move(error));
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (i % 256 == 0 && cancel_requested(options)) {
      return std::unexpected(cancelled_error());
    }
    auto plan = plan_transfer(topology, transfers[i]);
    if (!plan) {
      return std::unexpected(transfer_error(transfers, i, plan.error()));
    }
    auto reserved = reserved_tiles(topology, transfers[i]);
    if (!reserved) {
      return std::unexpected(transfer_error(transfers, i, reserved.error()));
    }
    keep(PlannedTransfer{&transfers[i], std::move(*plan), std::move(*reserved)});
  }
  return {};
}

}  // namespace

CompileResult<std::vector<PlannedTransfer>> plan_all(const Topology& topology,
                                                     std::span<const Transfer> transfers,
                                                     const CompileOptions& options) {
  std::vector<PlannedTransfer> planned;
  planned.reserve(transfers.size());
  auto checked = plan_each(topology, transfers, options,
                           [&](PlannedTransfer&& p) { planned.push_back(std::move(p)); });
  if (!checked) {
    return std::unexpected(checked.error());
  }
  return planned;
}

CompileResult<void> check_plans(const Topology& topology, std::span<const Transfer> transfers,
                                const CompileOptions& options) {
  return plan_each(topology, transfers, options, [](PlannedTransfer&&) {});
}

void PlanStore::reserve(std::size_t transfers, std::size_t rows) {
  rows_.reserve(rows);
  row_first_.reserve(transfers + 1);
}

void PlanStore::add(const PlannedTransfer& planned) {
  rows_.push_back(planned.plan.sender);
  rows_.insert(rows_.end(), planned.plan.receivers.begin(), planned.plan.receivers.end());
  row_first_.push_back(rows_.size());
  if (reserved_first_.empty() && !planned.reserved.empty()) {
    reserved_first_.assign(row_first_.size() - 1, 0);  // the transfers before reserve none
  }
  if (!reserved_first_.empty()) {
    reserved_.insert(reserved_.end(), planned.reserved.begin(), planned.reserved.end());
    reserved_first_.push_back(reserved_.size());
  }
}

void PlanStore::get(std::size_t i, PlannedTransfer& out) const {
  // Asked for one transfer after another, the record keeps its sizes: nothing is allocated.
  const std::size_t first = row_first_[i];
  const std::size_t receivers = row_first_[i + 1] - first - 1;
  out.plan.sender = rows_[first];
  out.plan.receivers.resize(receivers);
  std::copy_n(rows_.begin() + static_cast<std::ptrdiff_t>(first + 1), receivers,
              out.plan.receivers.begin());
  if (reserved_first_.empty()) {
    out.reserved.clear();
  } else {
    const auto tiles = reserved(i);
    out.reserved.assign(tiles.begin(), tiles.end());
  }
}

std::span<const std::uint16_t> PlanStore::reserved(std::size_t i) const {
  if (reserved_first_.empty()) {
    return {};
  }
  return std::span(reserved_).subspan(reserved_first_[i],
                                      reserved_first_[i + 1] - reserved_first_[i]);
}

CompileResult<PlanStore> plan_compact(const Topology& topology, std::span<const Transfer> transfers,
                                      const CompileOptions& options) {
  PlanStore store;
  std::size_t rows = transfers.size();
  for (const Transfer& t : transfers) {
    rows += t.receivers.size();
  }
  store.reserve(transfers.size(), rows);
  auto checked =
      plan_each(topology, transfers, options, [&](PlannedTransfer&& p) { store.add(p); });
  if (!checked) {
    return std::unexpected(checked.error());
  }
  return store;
}

std::vector<std::uint16_t> PhasePlans::reserved(std::size_t i) const {
  if (!kept_.empty()) {
    return kept_[i].reserved;
  }
  if (store_ != nullptr) {
    const auto tiles = store_->reserved(i);
    return {tiles.begin(), tiles.end()};
  }
  if (made_for_ == i) {
    return made_.reserved;
  }
  auto reserved = reserved_tiles(*topology_, transfers_[i]);
  if (!reserved) {
    std::abort();  // as in operator[]: every transfer's tiles were checked
  }
  return std::move(*reserved);
}

std::span<const std::uint16_t> PhasePlans::reserved_span(std::size_t i) const {
  if (!kept_.empty()) {
    return kept_[i].reserved;
  }
  if (store_ != nullptr) {
    return store_->reserved(i);
  }
  return (*this)[i].reserved;
}

const Row& PhasePlans::sender_row(std::size_t i) const {
  if (!kept_.empty()) {
    return kept_[i].plan.sender;
  }
  if (store_ != nullptr) {
    return store_->sender(i);
  }
  return (*this)[i].plan.sender;
}

const PlannedTransfer& PhasePlans::operator[](std::size_t i) const {
  if (!kept_.empty()) {
    return kept_[i];
  }
  if (made_for_ != i) {
    if (store_ != nullptr) {
      store_->get(i, made_);
      made_.transfer = &transfers_[i];
    } else {
      // Planning is a function of the transfer and the board alone, and every transfer planned
      // when the phase was checked: the plan made again is the same.
      auto plan = plan_transfer(*topology_, transfers_[i]);
      auto reserved = reserved_tiles(*topology_, transfers_[i]);
      if (!plan || !reserved) {
        std::abort();
      }
      made_ = PlannedTransfer{&transfers_[i], std::move(*plan), std::move(*reserved)};
    }
    made_for_ = i;
  }
  return made_;
}

namespace {

// Time one port of a tile needs for its share of the phase: the earliest start, the busy
// lengths back to back, then the shortest tail after the last busy interval.
struct PortLoad {
  std::uint64_t first_start = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t busy = 0;
  std::uint64_t last_tail = std::numeric_limits<std::uint64_t>::max();
  bool used = false;

  void add(std::uint64_t start, std::uint64_t end, std::uint64_t horizon) {
    used = true;
    first_start = std::min(first_start, start);
    busy += end - start;
    last_tail = std::min(last_tail, horizon - end);
  }
  std::uint64_t bound() const { return used ? first_start + busy + last_tail : 0; }
};

}  // namespace

namespace {

// A transfer that reserves a tile or touches a reserved one: its not_before, its lone horizon,
// the tiles it reserves, and per tile it touches (reserved ones among them) the cycle, counted
// from its offset, when it is done there placed alone.
struct Serialized {
  std::uint64_t not_before = 0;
  std::uint64_t horizon = 0;
  std::vector<std::uint16_t> reserves;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> done;
};

std::optional<Serialized> serialized_record(const Transfer& t, const PlannedTransfer& planned,
                                            const PhaseTransferTiming& lone,
                                            std::span<const char> reserved_tile) {
  Serialized record{t.not_before, lone.horizon, planned.reserved, {}};
  auto touch = [&](std::uint16_t tile, std::uint64_t end) {
    if (tile < reserved_tile.size() && reserved_tile[tile] != 0) {
      record.done.emplace_back(tile, end);
    }
  };
  touch(t.source, lone.sender_horizon);
  for (std::size_t r = 0; r < t.receivers.size(); ++r) {
    touch(t.receivers[r], lone.receiver_horizons[r]);
  }
  for (std::uint16_t p : planned.reserved) {
    touch(p, lone.sender_horizon);
  }
  if (record.done.empty()) {
    return std::nullopt;
  }
  return record;
}

// When `x` is done on any tile that `y` reserves (nothing when it touches none).
std::optional<std::uint64_t> done_on_reserved(const Serialized& x, const Serialized& y) {
  std::optional<std::uint64_t> end;
  for (const auto& [tile, cycle] : x.done) {
    if (std::find(y.reserves.begin(), y.reserves.end(), tile) != y.reserves.end()) {
      end = std::max(end.value_or(0), cycle);
    }
  }
  return end;
}

// Two paired transfers each of which touches a tile the other reserves run one after the other:
// a reservation starts only once everything placed on its tile before has ended, so whichever is
// placed second starts after the first is done on that tile, whichever comes first in time. The
// phase then lasts at least the shorter of the two sequences.
std::uint64_t serialized_bound(std::span<const Serialized> serialized,
                               std::span<const std::vector<std::size_t>> touching) {
  std::uint64_t bound = 0;
  for (std::size_t x = 0; x < serialized.size(); ++x) {
    const Serialized& a = serialized[x];
    for (std::uint16_t p : a.reserves) {
      for (std::size_t y : touching[p]) {
        const Serialized& b = serialized[y];
        if (y <= x || b.reserves.empty()) {
          continue;  // each pair once, from the one earlier in the list
        }
        const auto b_on_a = done_on_reserved(b, a);
        const auto a_on_b = done_on_reserved(a, b);
        if (!b_on_a || !a_on_b) {
          continue;
        }
        const std::uint64_t a_first = std::max(b.not_before, a.not_before + *a_on_b) + b.horizon;
        const std::uint64_t b_first = std::max(a.not_before, b.not_before + *b_on_a) + a.horizon;
        bound = std::max(bound, std::min(a_first, b_first));
      }
    }
  }
  return bound;
}

}  // namespace

CompileResult<std::uint32_t> lower_bound_of(const Topology& topology,
                                            std::span<const Transfer> transfers,
                                            const PhasePlans& planned) {
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  const PhaseProgramBuilder empty(tiles, PhaseSearch::Reference);
  std::vector<PortLoad> send(tiles), receive(tiles);
  std::uint64_t bound = 0;
  // The tiles that a paired transfer reserves, and per transfer that touches one of them (or
  // reserves one) when each of its tiles is done with it when placed alone at its not_before.
  std::vector<char> reserved_tile(tiles, 0);
  bool any_reserved = false;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    for (std::uint16_t tile : planned.reserved(i)) {
      reserved_tile[tile] = 1;
      any_reserved = true;
    }
  }
  std::vector<Serialized> serialized;
  std::vector<std::vector<std::size_t>> touching(tiles);  // indices into `serialized`
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    auto lone = empty.transfer_timing_at({t.source, {}, t.receivers, planned[i].plan, t.words}, 0);
    if (!lone) {
      return std::unexpected(transfer_error(transfers, i, lone.error()));
    }
    if (auto record =
            any_reserved ? serialized_record(t, planned[i], *lone, reserved_tile) : std::nullopt) {
      for (const auto& [tile, end] : record->done) {
        touching[tile].push_back(serialized.size());
      }
      serialized.push_back(std::move(*record));
    }
    // A transfer starts no earlier than its not_before, and everything of a lone transfer moves
    // with its offset.
    const std::uint64_t shift = t.not_before;
    bound = std::max(bound, shift + lone->horizon);
    send[t.source].add(shift + lone->payload_start, shift + lone->payload_end,
                       shift + lone->sender_horizon);
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      receive[t.receivers[r]].add(shift + lone->receiver_payload_starts[r],
                                  shift + lone->receiver_payload_ends[r],
                                  shift + lone->receiver_horizons[r]);
    }
    // A reserved tile is idle from the offset until the sender's horizon: a reservation starts
    // only once everything placed on that tile before has ended, and nothing placed later sends
    // or receives inside it. So its reservations take the tile's outgoing port and incoming
    // stream as a message and a receive would, with nothing after them.
    for (std::uint16_t p : planned[i].reserved) {
      const std::uint64_t end = shift + lone->sender_horizon;
      send[p].add(shift, end, end);
      receive[p].add(shift, end, end);
    }
  }
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    bound = std::max({bound, send[tile].bound(), receive[tile].bound()});
  }
  bound = std::max(bound, serialized_bound(serialized, touching));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, UINT32_MAX));
}

}  // namespace detail

CompileResult<std::uint32_t> phase_lower_bound(const Topology& topology,
                                               std::span<const Transfer> transfers) {
  auto planned = detail::plan_all(topology, transfers);
  if (!planned) {
    return std::unexpected(planned.error());
  }
  return detail::lower_bound_of(topology, transfers, *planned);
}

namespace {

// From this many transfers on, the builder's freed pages go back to the system after its
// finish: a whole-board phase frees hundreds of megabytes there, a small one too little to
// be worth the allocator's walk.
constexpr std::size_t RETURN_MEMORY_TRANSFERS = 65536;

}  // namespace

CompileResult<CompiledPhase> compile_phase(const Topology& topology,
                                           std::span<const Transfer> transfers,
                                           const CompileOptions& options) {
  // The optimizer probes every transfer many times and keeps every plan. The given order, for a
  // caller that keeps no placements or word origins, asks for each plan only for the lower bound
  // and the one placement, so it makes each again there instead of keeping them all. (The
  // receive windows and causes behind those records would ask for every plan three more times.)
  const bool remake_plans =
      options.order == CompileOrder::Given && !options.keep_placements && !options.keep_provenance;
  detail::PlanStore kept;
  if (remake_plans) {
    if (auto checked = detail::check_plans(topology, transfers, options); !checked) {
      return std::unexpected(checked.error());
    }
  } else {
    auto planned = detail::plan_compact(topology, transfers, options);
    if (!planned) {
      return std::unexpected(planned.error());
    }
    kept = std::move(*planned);
  }
  const detail::PhasePlans plans =
      remake_plans ? detail::PhasePlans(topology, transfers) : detail::PhasePlans(kept, transfers);
  auto meaning = detail::phase_meaning(transfers);
  if (!meaning) {
    return std::unexpected(meaning.error());
  }
  // Null when the phase's data orders nothing: every placement then is exactly as without it.
  const detail::PhaseMeaning* orders = meaning->empty() ? nullptr : &*meaning;
  const std::size_t n = transfers.size();
  std::vector<std::size_t> given_order(n);
  for (std::size_t i = 0; i < n; ++i) {
    given_order[i] = i;
  }
  given_order = detail::ordered_by_data(*meaning, given_order);
  detail::TrialContext context(topology, transfers, plans, options);
  context.set_meaning(orders);
  auto place_given = [&]() -> CompileResult<detail::PlacedPhase> {
    context.set_progress(0, n);
    auto given = detail::place_in_order(context, given_order);
    if (!given) {
      return std::unexpected(given.error());
    }
    return std::move(**given);
  };
  auto bound = detail::lower_bound_of(topology, transfers, plans);
  if (!bound) {
    // A transfer that cannot be timed alone cannot be placed either; the error reported is the
    // one that placing in the description's order meets first.
    auto given = place_given();
    return std::unexpected(given ? bound.error() : given.error());
  }
  CompileOrder used = CompileOrder::Given;
  std::optional<CompileResult<detail::PlacedPhase>> chosen;
  if (options.order == CompileOrder::Given) {
    chosen = place_given();
  } else {
    // Progress counts every placement of every trial: the rounds, the budget's worth and the
    // description's order at most.
    const std::size_t total =
        2 * n + std::size_t{options.effort} * std::max<std::size_t>(n, MIN_EFFORT_TRANSFERS);
    context.set_progress(0, total);
    auto optimized = detail::optimize(context, given_order, *bound, options.effort);
    if (optimized) {
      used = optimized->used;
      chosen = std::move(optimized->phase);
    } else {
      chosen = std::unexpected(optimized.error());
    }
    if (options.progress) {
      options.progress(total, total);
    }
  }
  auto& placed = *chosen;
  if (!placed) {
    return std::unexpected(placed.error());
  }
  // Past its programs, the builder's schedules and search index are not needed, nor the plans
  // past the receive windows and causes: each is freed as soon as it is done with, so that the
  // word origins, the largest record, do not come on top of them.
  auto programs = detail::finished_programs(*placed);
  if (n >= RETURN_MEMORY_TRANSFERS) {
    detail::return_freed_memory();
  }
  if (!programs) {
    return std::unexpected(CompileError{std::nullopt, std::nullopt, programs.error(), std::nullopt,
                                        std::nullopt, std::nullopt});
  }
  CompiledPhase out;
  if (options.keep_placements || options.keep_provenance) {
    auto windows = detail::placed_receive_windows(transfers, plans, placed->placements);
    if (!windows) {
      return std::unexpected(windows.error());
    }
    if (options.keep_placements) {
      detail::resolve_placement_causes(transfers, plans, *windows, placed->placements,
                                       placed->order, topology.tile_count());
    }
    kept = detail::PlanStore();
    if (options.keep_provenance) {
      auto provenance =
          detail::phase_provenance(transfers, *windows, placed->placements, *programs);
      if (!provenance) {
        return std::unexpected(provenance.error());
      }
      out.provenance = std::move(*provenance);
    }
  }
  kept = detail::PlanStore();
  // The compact placements are expanded into the result's records, or dropped.
  if (options.keep_placements) {
    out.placements = std::move(placed->placements).release();
    out.critical_path = critical_path(out.placements);
  }
  placed->placements = detail::PlacementTable();
  out.horizon = programs->event_cycles;
  out.programs = std::move(*programs);
  out.order = std::move(placed->order);
  out.order_used = used;
  out.lower_bound = *bound;
  out.data_orders = std::move(meaning->orders);
  return out;
}

}  // namespace vantor::exchange
