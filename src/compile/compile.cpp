// The phase compiler: plan every transfer, place the phase in the chosen order and finish it.
#include <algorithm>
#include <cstdlib>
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

bool is_cancelled(const CompileError& error) {
  return !error.transfer && error.error.reason() == ScheduleReason::CompileCancelled;
}

CompileError transfer_error(const TransferTable& transfers, std::size_t index,
                            const ExchangeError& error) {
  return CompileError{index,       transfers[index].owned_name(), error, std::nullopt, std::nullopt,
                      std::nullopt};
}

namespace {

// Checks the buffers, then plans every transfer, calling `keep` with each plan.
template <typename Keep>
CompileResult<void> plan_each(const Topology& topology, const TransferTable& transfers,
                              const CompileOptions& options, Keep&& keep) {
  if (auto problem = check_transfer_buffers(transfers)) {
    CompileError error = transfer_error(transfers, problem->buffer.transfer,
                                        ExchangeError::Schedule(schedule_reason(*problem)));
    if (problem->other) {
      error.other_name = transfers[problem->other->transfer].owned_name();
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
    keep(PlannedTransfer{std::move(*plan), std::move(*reserved)});
  }
  return {};
}

}  // namespace

CompileResult<std::vector<PlannedTransfer>> plan_all(const Topology& topology,
                                                     const TransferTable& transfers,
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

CompileResult<void> check_plans(const Topology& topology, const TransferTable& transfers,
                                const CompileOptions& options, ReservedTiles* reserved) {
  return plan_each(topology, transfers, options, [&](PlannedTransfer&& p) {
    if (reserved != nullptr) {
      reserved->push_back(p.reserved);
    }
  });
}

void ReservedTiles::push_back(std::span<const std::uint16_t> tiles) {
  if (!tiles.empty() && end_.empty()) {
    end_.assign(count_, 0);
  }
  ++count_;
  if (!end_.empty()) {
    tiles_.insert(tiles_.end(), tiles.begin(), tiles.end());
    end_.push_back(tiles_.size());
  }
}

std::span<const std::uint16_t> ReservedTiles::operator[](std::size_t i) const {
  if (end_.empty()) {
    return {};
  }
  const std::size_t begin = i == 0 ? 0 : end_[i - 1];
  return std::span(tiles_).subspan(begin, end_[i] - begin);
}

const PlannedTransfer& PhasePlans::operator[](std::size_t i) const {
  if (topology_ == nullptr) {
    return kept_[i];
  }
  if (made_for_ != i) {
    // Planning is a function of the transfer and the board alone, and every transfer planned
    // when the phase was checked: the plan made again is the same.
    auto plan = plan_transfer(*topology_, (*transfers_)[i]);
    auto reserved = reserved_tiles(*topology_, (*transfers_)[i]);
    if (!plan || !reserved) {
      std::abort();
    }
    made_ = PlannedTransfer{std::move(*plan), std::move(*reserved)};
    made_for_ = i;
  }
  return made_;
}

}  // namespace detail

CompileResult<CompiledPhase> compile_phase(const Topology& topology, const TransferTable& transfers,
                                           const CompileOptions& options) {
  // A caller that keeps no placements or word origins gets no plan kept: each is made again
  // where a pass asks for it (the lower bound, each trial's lone timings, every probe and
  // placement), which costs far less than the builder search it serves, and the tiles each
  // transfer reserves are kept compactly. (The receive windows and causes behind those records
  // would ask for every plan three more times, so they keep the plans.)
  const bool remake_plans = !options.keep_placements && !options.keep_provenance;
  std::vector<detail::PlannedTransfer> kept;
  detail::ReservedTiles reserved;
  if (remake_plans) {
    if (auto checked = detail::check_plans(topology, transfers, options, &reserved); !checked) {
      return std::unexpected(checked.error());
    }
  } else {
    auto planned = detail::plan_all(topology, transfers, options);
    if (!planned) {
      return std::unexpected(planned.error());
    }
    kept = std::move(*planned);
  }
  const detail::PhasePlans plans =
      remake_plans ? detail::PhasePlans(topology, transfers, reserved) : detail::PhasePlans(kept);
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
    std::vector<detail::PlannedTransfer>().swap(kept);
    if (options.keep_provenance) {
      auto provenance =
          detail::phase_provenance(transfers, *windows, placed->placements, *programs);
      if (!provenance) {
        return std::unexpected(provenance.error());
      }
      out.provenance = std::move(*provenance);
    }
  }
  std::vector<detail::PlannedTransfer>().swap(kept);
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

// The records' entry points compile the compact form of the same transfers.
CompileResult<std::uint32_t> phase_lower_bound(const Topology& topology,
                                               std::span<const Transfer> transfers) {
  return phase_lower_bound(topology, TransferTable(transfers));
}

CompileResult<CompiledPhase> compile_phase(const Topology& topology,
                                           std::span<const Transfer> transfers,
                                           const CompileOptions& options) {
  return compile_phase(topology, TransferTable(transfers), options);
}

}  // namespace vantor::exchange
