// The phase compiler: plan every transfer, place the phase in the chosen order, finish it, and
// the lower bound that no order can beat.
#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>

#include "compile/meaning.hpp"
#include "compile/placement.hpp"
#include "vantor/exchange/plans.hpp"

namespace vantor::exchange {

namespace {

std::string hex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return "0x" + out;
}

}  // namespace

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
    out += " on tile " + std::to_string(c.tile) + ", bytes " + hex(c.first_byte) + ".." +
           hex(c.end_byte);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
  return out << to_string(error);
}

Result<MulticastPlan> plan_transfer(const Topology& topology, const Transfer& t) {
  if (t.receiver_addresses.size() != t.receivers.size() ||
      (t.kind == TransferKind::PointToPoint && t.receivers.size() != 1)) {
    return fail(ExchangeError::ReceiverSet());
  }
  Result<MulticastPlan> plan = [&]() -> Result<MulticastPlan> {
    switch (t.kind) {
      case TransferKind::Multicast:
        return topology.multicast(t.source, t.receivers, t.words, 0);
      case TransferKind::Paired:
        return topology.paired_multicast(t.source, t.receivers, t.words);
      case TransferKind::PointToPoint: {
        auto p = topology.point_to_point(t.source, t.receivers.front(), t.words);
        if (!p) {
          return p;
        }
        auto source_physical = topology.physical(t.source);
        if (!source_physical) {
          return fail(source_physical.error());
        }
        auto row = finalize_point_receiver(p->receivers.front(), *source_physical);
        if (!row) {
          return fail(row.error());
        }
        p->receivers.front() = *row;
        return p;
      }
    }
    return fail(ExchangeError::Schedule("transfer kind"));
  }();
  if (!plan) {
    return plan;
  }
  if (auto r = patch_sender_address(plan->sender, t.source_address); !r) {
    return fail(r.error());
  }
  for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
    if (auto r = patch_receiver_address(plan->receivers[i], t.receiver_addresses[i]); !r) {
      return fail(r.error());
    }
  }
  return plan;
}

Result<std::vector<std::uint16_t>> reserved_tiles(const Topology& topology,
                                                  const Transfer& transfer) {
  if (transfer.source >= topology.tile_count()) {
    return fail(ExchangeError::Tile(transfer.source));
  }
  if (transfer.kind != TransferKind::Paired) {
    return std::vector<std::uint16_t>{};
  }
  auto pair = topology.paired_logical(transfer.source);
  if (!pair) {
    return fail(pair.error());
  }
  return std::vector<std::uint16_t>{*pair};
}

ExchangeError compile_cancelled() {
  return ExchangeError::Schedule("compile cancelled");
}

namespace detail {

bool cancel_requested(const CompileOptions& options) {
  return options.cancel && options.cancel();
}

CompileError cancelled_error() {
  return CompileError{std::nullopt, std::nullopt, compile_cancelled(), std::nullopt, std::nullopt};
}

bool is_cancelled(const CompileError& error) {
  return !error.transfer && error.error == compile_cancelled();
}

CompileError transfer_error(std::span<const Transfer> transfers, std::size_t index,
                            const ExchangeError& error) {
  return CompileError{index,        transfers[index].name, error,
                      std::nullopt, std::nullopt,          std::nullopt};
}

CompileResult<std::vector<PlannedTransfer>> plan_all(const Topology& topology,
                                                     std::span<const Transfer> transfers,
                                                     const CompileOptions& options) {
  if (auto problem = check_transfer_buffers(transfers)) {
    const bool past_end = problem->kind == TransferBufferProblem::Kind::PastMemoryEnd;
    CompileError error =
        transfer_error(transfers, problem->buffer.transfer,
                       ExchangeError::Schedule(past_end ? "buffer past the end of tile memory"
                                                        : "overlapping receive buffers"));
    if (problem->other) {
      error.other_name = transfers[problem->other->transfer].name;
    }
    error.buffer = std::move(*problem);
    return std::unexpected(std::move(error));
  }
  std::vector<PlannedTransfer> planned;
  planned.reserve(transfers.size());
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
    planned.push_back({&transfers[i], std::move(*plan), std::move(*reserved)});
  }
  return planned;
}

CompileResult<TransferPlacement> place(PhaseProgramBuilder& builder,
                                       std::span<const Transfer> transfers,
                                       const PlannedTransfer& planned, std::size_t index) {
  const Transfer& t = *planned.transfer;
  auto offset = builder.earliest_transfer_offset(t.source, planned.reserved, t.receivers,
                                                 planned.plan, t.words, t.not_before);
  if (!offset) {
    return std::unexpected(transfer_error(transfers, index, offset.error()));
  }
  auto timing = builder.append_transfer_at(t.source, planned.reserved, t.receivers, planned.plan,
                                           *offset, t.words);
  if (!timing) {
    return std::unexpected(transfer_error(transfers, index, timing.error()));
  }
  return TransferPlacement{*offset, std::move(*timing)};
}

PlacedPhase empty_phase(const Topology& topology, std::size_t transfer_count,
                        const CompileOptions& options, const PhaseMeaning* meaning) {
  PlacedPhase phase{
      PhaseProgramBuilder(static_cast<std::uint16_t>(topology.tile_count()), options.search),
      std::vector<TransferPlacement>(transfer_count),
      {},
      0,
      meaning != nullptr && !meaning->empty() ? meaning : nullptr,
      {}};
  phase.order.reserve(transfer_count);
  if (phase.meaning != nullptr) {
    phase.placed.assign(transfer_count, 0);
  }
  return phase;
}

namespace {

// Places transfer `index` at the earliest offset that fits and honours the data orderings with
// the transfers already placed: the builder's earliest offset, raised by the cycles it starts
// too early and asked again, until the orderings hold. Placing later only delays the transfer's
// reads and writes, so the first offset found is the earliest one.
CompileResult<TransferPlacement> place_ordered(PlacedPhase& phase,
                                               std::span<const Transfer> transfers,
                                               const PlannedTransfer& planned, std::size_t index) {
  const Transfer& t = *planned.transfer;
  std::uint32_t requested = t.not_before;
  for (;;) {
    auto offset = phase.builder.earliest_transfer_offset(t.source, planned.reserved, t.receivers,
                                                         planned.plan, t.words, requested);
    if (!offset) {
      return std::unexpected(transfer_error(transfers, index, offset.error()));
    }
    auto timing =
        phase.builder.transfer_timing_at(t.source, t.receivers, planned.plan, *offset, t.words);
    if (!timing) {
      return std::unexpected(transfer_error(transfers, index, timing.error()));
    }
    const OrderingCheck check =
        check_orderings(*phase.meaning, transfers, index, *timing, phase.placements, phase.placed);
    if (check.broken) {
      return std::unexpected(ordering_error(transfers, index, phase.meaning->orders[*check.broken],
                                            "data ordering cannot be met"));
    }
    if (check.late_by == 0) {
      auto placed = phase.builder.append_transfer_at(t.source, planned.reserved, t.receivers,
                                                     planned.plan, *offset, t.words);
      if (!placed) {
        return std::unexpected(transfer_error(transfers, index, placed.error()));
      }
      return TransferPlacement{*offset, std::move(*placed)};
    }
    if (check.late_by > UINT32_MAX - *offset) {
      return std::unexpected(
          transfer_error(transfers, index, ExchangeError::Schedule("send offset overflow")));
    }
    requested = *offset + static_cast<std::uint32_t>(check.late_by);
  }
}

}  // namespace

CompileResult<void> place_next(PlacedPhase& phase, std::span<const Transfer> transfers,
                               std::span<const PlannedTransfer> planned, std::size_t index,
                               const CompileOptions& options, std::size_t progress_base,
                               std::size_t progress_total) {
  if (cancel_requested(options)) {
    return std::unexpected(cancelled_error());
  }
  auto placement = phase.meaning != nullptr && !phase.meaning->of_transfer[index].empty()
                       ? place_ordered(phase, transfers, planned[index], index)
                       : place(phase.builder, transfers, planned[index], index);
  if (!placement) {
    return std::unexpected(placement.error());
  }
  if (phase.meaning != nullptr) {
    phase.placed[index] = 1;
  }
  phase.horizon = std::max(phase.horizon, placement->timing.horizon);
  phase.placements[index] = std::move(*placement);
  phase.order.push_back(index);
  if (options.progress) {
    options.progress(progress_base + phase.order.size(), progress_total);
  }
  return {};
}

CompileResult<PlacedPhase> place_in_order(const Topology& topology,
                                          std::span<const Transfer> transfers,
                                          std::span<const PlannedTransfer> planned,
                                          std::span<const std::size_t> order,
                                          const CompileOptions& options, std::size_t progress_base,
                                          std::size_t progress_total, const PhaseMeaning* meaning) {
  PlacedPhase phase = empty_phase(topology, transfers.size(), options, meaning);
  for (std::size_t i : order) {
    if (auto placed =
            place_next(phase, transfers, planned, i, options, progress_base, progress_total);
        !placed) {
      return std::unexpected(placed.error());
    }
  }
  return phase;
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

CompileResult<std::uint32_t> lower_bound_of(const Topology& topology,
                                            std::span<const Transfer> transfers,
                                            std::span<const PlannedTransfer> planned) {
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  const PhaseProgramBuilder empty(tiles, PhaseSearch::Reference);
  std::vector<PortLoad> send(tiles), receive(tiles), reserve(tiles);
  std::uint64_t bound = 0;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    auto lone = empty.transfer_timing_at(t.source, t.receivers, planned[i].plan, 0, t.words);
    if (!lone) {
      return std::unexpected(transfer_error(transfers, i, lone.error()));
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
    // A reserved tile is idle from the offset until the sender's horizon, and a reservation
    // starts only once everything placed on that tile before has ended.
    for (std::uint16_t p : planned[i].reserved) {
      reserve[p].add(shift, shift + lone->sender_horizon, shift + lone->sender_horizon);
    }
  }
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    bound = std::max({bound, send[tile].bound(), receive[tile].bound(), reserve[tile].bound()});
  }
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

CompileResult<CompiledPhase> compile_phase(const Topology& topology,
                                           std::span<const Transfer> transfers,
                                           const CompileOptions& options) {
  auto planned = detail::plan_all(topology, transfers, options);
  if (!planned) {
    return std::unexpected(planned.error());
  }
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
  auto bound = detail::lower_bound_of(topology, transfers, *planned);
  if (!bound) {
    // A transfer that cannot be timed alone cannot be placed either; the error reported is the
    // one that placing in the description's order meets first.
    auto given =
        detail::place_in_order(topology, transfers, *planned, given_order, options, 0, n, orders);
    return std::unexpected(given ? bound.error() : given.error());
  }
  // A cancelled trial ends the whole compile: no later trial runs and no earlier one is kept.
  std::optional<CompileError> cancelled;
  CompileOrder used = CompileOrder::Given;
  std::optional<CompileResult<detail::PlacedPhase>> chosen;
  if (options.order == CompileOrder::Given) {
    chosen =
        detail::place_in_order(topology, transfers, *planned, given_order, options, 0, n, orders);
  } else {
    // Trials in a fixed sequence, each kept only when it is shorter than the best so far: the
    // phase in rounds; list scheduling on the model when the rounds stay more than 5% above the
    // bound; list scheduling on the builder's own offsets, with each tie rule and then within a
    // window of offsets, while still more than 5% above; the description's order unless the
    // bound is already met (an optimized phase is never longer).
    const std::size_t total = 6 * n;
    auto keep = [&](CompileResult<detail::PlacedPhase> trial, CompileOrder order) {
      if (!trial && detail::is_cancelled(trial.error())) {
        cancelled = trial.error();
      }
      if (cancelled) {
        return;
      }
      if (!chosen || (trial && (!*chosen || trial->horizon < (*chosen)->horizon))) {
        chosen = std::move(trial);
        used = order;
      }
    };
    // Where the data orders transfers, the list-scheduling trials choose an order without it;
    // that order, moved as little as the orderings require, is then placed again honouring them
    // (without progress, whose count the first pass has given).
    CompileOptions quiet = options;
    quiet.progress = nullptr;
    auto honoured = [&](CompileResult<detail::PlacedPhase> trial) {
      if (orders == nullptr || !trial) {
        return trial;
      }
      const auto order = detail::ordered_by_data(*orders, trial->order);
      return detail::place_in_order(topology, transfers, *planned, order, quiet, 0, n, orders);
    };
    const auto rounds =
        detail::ordered_by_data(*meaning, detail::rounds_order(topology, transfers, *planned));
    keep(detail::place_in_order(topology, transfers, *planned, rounds, options, 0, total, orders),
         CompileOrder::Optimized);
    auto above = [&](std::uint64_t percent) {
      if (cancelled || detail::cancel_requested(options)) {
        cancelled = detail::cancelled_error();
        return false;
      }
      return !*chosen || std::uint64_t{(*chosen)->horizon} * 100 > std::uint64_t{*bound} * percent;
    };
    if (above(105)) {
      keep(honoured(detail::place_optimized(topology, transfers, *planned, options, n, total)),
           CompileOrder::Optimized);
    }
    for (detail::ProbeRule rule : {detail::ProbeRule::MostLoad, detail::ProbeRule::LeastSlack}) {
      const std::size_t base = rule == detail::ProbeRule::MostLoad ? 2 * n : 3 * n;
      if (above(105)) {
        keep(honoured(
                 detail::place_probed(topology, transfers, *planned, rule, options, base, total)),
             CompileOrder::Optimized);
      }
    }
    if (above(105)) {
      keep(honoured(detail::place_windowed(topology, transfers, *planned, options, 4 * n, total)),
           CompileOrder::Optimized);
    }
    // With data orderings the given order is always tried: it is the one that cannot fail where
    // the orderings have no cycle, and its error is the one reported when every trial fails.
    if (above(100) || orders != nullptr) {
      auto given = detail::place_in_order(topology, transfers, *planned, given_order, options,
                                          5 * n, total, orders);
      if (!given && detail::is_cancelled(given.error())) {
        return std::unexpected(given.error());
      }
      if (!*chosen || (given && given->horizon < (*chosen)->horizon)) {
        chosen = std::move(given);
        used = CompileOrder::Given;
      }
    }
    if (cancelled) {
      return std::unexpected(*cancelled);
    }
    if (options.progress) {
      options.progress(total, total);
    }
  }
  auto& placed = *chosen;
  if (!placed) {
    return std::unexpected(placed.error());
  }
  auto programs = std::move(placed->builder).finish();
  if (!programs) {
    return std::unexpected(CompileError{std::nullopt, std::nullopt, programs.error(), std::nullopt,
                                        std::nullopt, std::nullopt});
  }
  auto provenance = detail::phase_provenance(transfers, *planned, placed->placements, *programs);
  if (!provenance) {
    return std::unexpected(provenance.error());
  }
  CompiledPhase out;
  out.provenance = std::move(*provenance);
  out.horizon = programs->event_cycles;
  out.programs = std::move(*programs);
  out.placements = std::move(placed->placements);
  out.order = std::move(placed->order);
  out.order_used = used;
  out.lower_bound = *bound;
  out.data_orders = std::move(meaning->orders);
  return out;
}

}  // namespace vantor::exchange
