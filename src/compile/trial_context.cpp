// The context of the order trials: the one step that probes and places, precedence, the budget,
// and the bookkeeping that several trials share.
#include "compile/trial_context.hpp"

#include <algorithm>

#include "schedule/compact_builder.hpp"
#include "vantor/exchange/row_timing.hpp"

namespace vantor::exchange::detail {

TrialContext::TrialContext(const Topology& topology, const TransferTable& transfers,
                           PhasePlans planned, const CompileOptions& options)
    : topology_(topology),
      transfers_(transfers),
      planned_(planned),
      options_(options),
      effort_(options.effort) {}

// Turns the predecessor lists into successor lists too, so that step() can release what waits on a
// transfer. With before = {{}, {0}, {0, 1}}, after_ becomes {{1, 2}, {2}, {}}. Missing lists count
// as no predecessors, and each listed index must be below the number of transfers, since it
// indexes after_ directly.
void TrialContext::set_precedence(std::vector<std::vector<std::size_t>> before) {
  before_ = std::move(before);
  before_.resize(transfers_.size());
  after_.assign(transfers_.size(), {});
  for (std::size_t i = 0; i < before_.size(); ++i) {
    for (std::size_t p : before_[i]) {
      after_[p].push_back(i);
    }
  }
}

// An empty meaning is stored as null, so the other methods need test only the pointer. The
// pointed-to meaning is not copied and must outlive its use here. A non-empty meaning replaces the
// precedence set before; a null or empty one leaves that precedence as it was.
void TrialContext::set_meaning(const PhaseMeaning* meaning) {
  meaning_ = meaning != nullptr && !meaning->empty() ? meaning : nullptr;
  if (meaning_ != nullptr) {
    set_precedence(data_precedence(*meaning_, transfers_.size()));
  }
}

PlacedPhase TrialContext::empty(TrialNeeds needs) const {
  const std::size_t n = transfers_.size();
  // The Fast builder keeps each placed message and receive in its search index alone.
  const auto tiles = static_cast<std::uint16_t>(topology_.tile_count());
  // The copied receive_total_ is empty until enable_pruning() has run, and step() takes an empty
  // receive_left as no pruning by receives. Pruning must therefore be enabled before the phases
  // that are to use it are made.
  PlacedPhase phase{options_.search == PhaseSearch::Fast
                        ? PhaseBuilderAccess::compact(tiles)
                        : PhaseProgramBuilder(tiles, options_.search),
                    PlacementTable(transfers_, options_.keep_placements),
                    {},
                    0,
                    std::vector<std::uint32_t>(n),
                    {},
                    receive_total_,
                    {},
                    {},
                    0,
                    std::nullopt};
  phase.order.reserve(n);
  // Left empty when there is no meaning, which step() reads as nothing to record.
  if (meaning_ != nullptr) {
    phase.placed.assign(n, 0);
  }
  // Only a trial that asks about every transfer before placing reserves budget for those probes;
  // for the others unprobed stays 0 and probed stays empty.
  if (needs == TrialNeeds::ProbeAndPlace) {
    phase.probed.assign(n, 0);
    phase.unprobed = n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Counts the predecessors still unplaced; step() lowers it once for each entry in the
    // successor lists, so a predecessor listed twice is counted and released twice.
    phase.waiting_on[i] = static_cast<std::uint32_t>(before(i).size());
  }
  return phase;
}

// Times every transfer alone at offset 0 to learn, per receiving tile, the total payload cycles
// and the shortest stretch from a payload's end to its horizon. step() uses these to give up on a
// trial early. A second pass counts how many transfers the busiest port carries.
CompileResult<void> TrialContext::enable_pruning() {
  const std::size_t tiles = topology_.tile_count();
  // Nothing is appended to this builder, so each timing below is that of a transfer on an
  // otherwise idle phase.
  const PhaseProgramBuilder empty(static_cast<std::uint16_t>(tiles), PhaseSearch::Reference);
  receiver_first_.assign(transfers_.size() + 1, 0);
  receive_length_.clear();
  // The maximum is a starting value for the minimum taken below, and it remains on a tile that
  // receives nothing.
  shortest_tail_.assign(tiles, std::numeric_limits<std::uint64_t>::max());
  receive_total_.assign(tiles, 0);
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    const TransferView& t = transfers_[i];
    auto lone = empty.transfer_timing_at({t.source, {}, t.receivers, planned_[i].plan, t.words}, 0);
    if (!lone) {
      return std::unexpected(transfer_error(transfers_, i, lone.error()));
    }
    // Receivers of all transfers lie end to end in receive_length_. Transfers with 2 and 3
    // receivers give receiver_first_ = {0, 2, 5}, so receiver 1 of the second transfer is entry 3.
    receiver_first_[i] = receive_length_.size();
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      // A payload from cycle 12 to 44 with its horizon at 50 adds length 32 and offers a tail of
      // 6.
      const std::uint32_t length =
          lone->receiver_payload_ends[r] - lone->receiver_payload_starts[r];
      receive_length_.push_back(length);
      const std::uint16_t tile = t.receivers[r];
      receive_total_[tile] += length;
      shortest_tail_[tile] = std::min<std::uint64_t>(
          shortest_tail_[tile], lone->receiver_horizons[r] - lone->receiver_payload_ends[r]);
    }
  }
  // The closing entry lets the last transfer's range end like the others, at the start of the
  // next.
  receiver_first_[transfers_.size()] = receive_length_.size();
  std::vector<std::size_t> sends(tiles), receives(tiles);
  busiest_port_transfers_ = 0;
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    for_each_tile(transfers_[i], planned_.reserved(i), tiles,
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    // A tile that is neither source nor receiver passes both tests, so a reserved
                    // tile counts as busy on its sending and its receiving port.
                    if (role != TileRole::Receiver) {
                      busiest_port_transfers_ = std::max(busiest_port_transfers_, ++sends[tile]);
                    }
                    if (role != TileRole::Source) {
                      busiest_port_transfers_ = std::max(busiest_port_transfers_, ++receives[tile]);
                    }
                  });
  }
  return {};
}

// The phase does not matter here: predecessors add no time to this limit. step() refuses a
// transfer whose predecessors are unplaced, and earliest_offset() applies the data orderings.
std::uint32_t TrialContext::earliest_allowed(const PlacedPhase&, std::size_t i) const {
  return transfers_[i].not_before;
}

// Returns the offset found, an error, or an empty optional when the trial should be given up,
// because the budget cannot finish it or it cannot beat the best phase. A probe leaves the builder
// and placements as they were. An empty result after a placement comes with the transfer already
// in the phase, so the phase is then to be dropped rather than continued.
CompileResult<std::optional<std::uint32_t>> TrialContext::step(PlacedPhase& phase, std::size_t i,
                                                               Step step) {
  // Every transfer not yet placed needs a search of its own, and one more to ask for its offset
  // first when the trial probes every transfer and has not asked about it yet; any other probe
  // (asking again) is a search on top. A trial whose budget cannot cover them all cannot finish,
  // and stops before it spends the rest of the budget for nothing.
  const bool first_probe = !phase.probed.empty() && phase.probed[i] == 0;
  // With 5 transfers, 2 placed and 3 unprobed, a first probe needs 3 + 3 = 6 searches, itself
  // included. Placing an unprobed transfer directly saves its probe and needs 5. The subtraction
  // cannot wrap, since a first probe means unprobed is at least 1.
  const std::uint64_t needed = transfers_.size() - phase.order.size() + phase.unprobed +
                               (step == Step::Probe && !first_probe ? 1 : 0) -
                               (step == Step::Place && first_probe ? 1 : 0);
  if (budget_left() < needed) {
    return std::nullopt;
  }
  // The caller's cancellation is polled here, between two searches.
  if (cancel_requested(options_)) {
    return std::unexpected(cancelled_error());
  }
  ++searches_;
  // searches_ counts every search, while metered_ moves only under a budget and is what
  // budget_left() measures.
  if (budget_) {
    ++metered_;
  }
  if (!ready(phase, i)) {
    return std::unexpected(transfer_error(
        transfers_, i,
        ExchangeError::Schedule(ScheduleReason::TransferPlacedBeforeItsPredecessors)));
  }
  PlacementCause cause;
  // The cause is wanted only for a transfer that is really placed, so a probe passes null and
  // spares the builder from reporting its raises.
  auto offset = earliest_offset(phase, i, step == Step::Place ? &cause : nullptr);
  if (!offset) {
    return std::unexpected(offset.error());
  }
  // Placing settles the question as well as probing does, so either one takes the transfer off the
  // count of probes still owed.
  if (first_probe) {
    phase.probed[i] = 1;
    --phase.unprobed;
  }
  if (step == Step::Probe) {
    return *offset;
  }
  const TransferView& t = transfers_[i];
  const PlannedTransfer& p = planned_[i];
  auto timing = phase.builder.append_transfer_at(
      {t.source, p.reserved, t.receivers, p.plan, t.words}, *offset);
  if (!timing) {
    return std::unexpected(transfer_error(transfers_, i, timing.error()));
  }
  phase.horizon = std::max(phase.horizon, timing->horizon);
  phase.placements.set(i, *offset, *timing, cause);
  phase.order.push_back(i);
  if (!phase.placed.empty()) {
    phase.placed[i] = 1;
  }
  // after_ is empty when no precedence was ever set. A successor enters newly_ready at the moment
  // its last predecessor is placed; the caller has to clear that list, as this method only
  // appends.
  for (std::size_t s : after_.empty() ? std::span<const std::size_t>() : after_[i]) {
    if (--phase.waiting_on[s] == 0) {
      phase.newly_ready.push_back(s);
    }
  }
  if (options_.progress) {
    ++progress_done_;
    // progress_done_ runs on across trials, so it is capped to keep the reported count within the
    // total.
    options_.progress(std::min(progress_done_, progress_total_), progress_total_);
  }
  // The horizon only grows as transfers are added, so reaching the best already rules out an
  // improvement; a tie is given up too.
  if (best_ && phase.horizon >= *best_) {
    return std::nullopt;
  }
  if (!phase.receive_left.empty()) {
    bool beaten = false;
    const TimingView placed = phase.placements.timing(i);
    // The loop runs over all receivers even once the trial is beaten, as each tile's remaining
    // payload must be lowered by what was just placed.
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      const std::uint16_t tile = t.receivers[r];
      std::uint64_t& left = phase.receive_left[tile];
      left -= receive_length_[receiver_first_[i] + r];
      // Counts the tile's remaining payloads as following this one back to back, then the shortest
      // tail. With a payload end of 100, 40 cycles left and a tail of 5, the result is 145, which
      // gives up against a best of 140. A tile with nothing left is skipped, since no further tail
      // follows there.
      beaten = beaten || (best_ && left > 0 &&
                          placed.receiver_payload_ends[r] + left + shortest_tail_[tile] >= *best_);
    }
    if (beaten) {
      return std::nullopt;
    }
  }
  return *offset;
}

namespace {

// The cause of a search's result as the builder's last raise gives it, or `requested` (what
// asked for the offset) when nothing raised it.
void note_raise(PlacementCause* cause, const OffsetRaise& why, std::uint32_t offset,
                const PlacementCause& requested) {
  if (cause == nullptr) {
    return;
  }
  switch (why.limit) {
    case OffsetLimit::None:
      *cause = requested;
      return;
    case OffsetLimit::SenderPort:
      *cause = PlacementCause{PlacementRule::OutgoingPort, why.tile, std::nullopt, offset};
      return;
    case OffsetLimit::ReservedTile:
      *cause = PlacementCause{PlacementRule::PairTileBusy, why.tile, std::nullopt, offset};
      return;
    case OffsetLimit::ReceiverStream:
      *cause = PlacementCause{PlacementRule::IncomingStream, why.tile, std::nullopt, offset};
      return;
    case OffsetLimit::Alignment:
      *cause = PlacementCause{PlacementRule::Alignment, why.tile, std::nullopt, offset};
      return;
  }
}

}  // namespace

CompileResult<std::uint32_t> TrialContext::earliest_offset(const PlacedPhase& phase, std::size_t i,
                                                           PlacementCause* cause) const {
  const TransferView& t = transfers_[i];
  const PlannedTransfer& p = planned_[i];
  const TransferRequest request{t.source, p.reserved, t.receivers, p.plan, t.words};
  std::uint32_t requested = earliest_allowed(phase, i);
  // The reason reported if the builder does not raise the offset. It is replaced below once a data
  // ordering, rather than not_before, sets the requested offset.
  PlacementCause asked{requested == 0 ? PlacementRule::Start : PlacementRule::NotBefore,
                       std::nullopt, std::nullopt, requested};
  const bool ordered = meaning_ != nullptr && !meaning_->of_transfer[i].empty();
  OffsetRaise why;
  // Where the data orders this transfer with ones placed before it, the builder's earliest offset
  // is raised by the cycles it starts too early and asked again until the orderings hold. Placing
  // later only delays the transfer's reads and writes, so the first offset found is the earliest.
  for (;;) {
    auto offset = phase.builder.earliest_transfer_offset(request, requested,
                                                         cause == nullptr ? nullptr : &why);
    if (!offset || !ordered) {
      if (!offset) {
        return std::unexpected(transfer_error(transfers_, i, offset.error()));
      }
      note_raise(cause, why, *offset, asked);
      return *offset;
    }
    // The timing is computed without placing anything, so a candidate that breaks an ordering
    // leaves no trace in the phase.
    auto timing = phase.builder.transfer_timing_at(request, *offset);
    if (!timing) {
      return std::unexpected(transfer_error(transfers_, i, timing.error()));
    }
    const OrderingCheck check =
        check_orderings(*meaning_, transfers_, i, *timing, phase.placements, phase.placed);
    // A broken ordering ends the search with an error instead of another try at a later offset.
    if (check.broken) {
      return std::unexpected(ordering_error(transfers_, i, meaning_->orders[*check.broken],
                                            ScheduleReason::DataOrderingCannotBeMet));
    }
    if (check.late_by == 0) {
      note_raise(cause, why, *offset, asked);
      return *offset;
    }
    // Tested before adding, because the sum must fit 32 bits: an offset of 4294967290 has room for
    // 5 more cycles, so being late by 10 is an error.
    if (check.late_by > UINT32_MAX - *offset) {
      return std::unexpected(transfer_error(
          transfers_, i, ExchangeError::Schedule(ScheduleReason::SendOffsetOverflow)));
    }
    // The delay is added to the offset found, not to the one requested, since the check was made
    // at the offset found.
    requested = *offset + static_cast<std::uint32_t>(check.late_by);
    if (cause != nullptr) {
      const DataOrder& order = meaning_->orders[*check.latest];
      const std::size_t other = order.first;  // this transfer is the second of the ordering
      const TimingView placed = phase.placements.timing(other);
      std::uint32_t until = placed.payload_end;  // the reader's last read
      if (order.kind == DataOrderKind::WriteBeforeRead) {
        const auto receivers = transfers_[other].receivers;
        // The ordering's tile must be one of the writer's receivers, because its position among
        // them selects the horizon to wait for.
        const auto r = static_cast<std::size_t>(
            std::find(receivers.begin(), receivers.end(), order.tile) - receivers.begin());
        until = placed.receiver_horizons[r];  // the writer's last write
      }
      asked = PlacementCause{PlacementRule::DataOrder, order.tile, other, until};
    }
  }
}

// Replaces the best without comparing, so the caller decides that the phase is better. best_late_
// gets the transfers that alone set the horizon: with horizons 90, 120 and 120, the last two, in
// placement order.
void TrialContext::set_best(const PlacedPhase& phase) {
  best_ = phase.horizon;
  best_order_ = phase.order;
  best_late_.clear();
  for (std::size_t i : phase.order) {
    if (phase.placements.horizon(i) == phase.horizon) {
      best_late_.push_back(i);
    }
  }
}

// Charges searches made outside step(), but only if the trial can still be finished afterwards.
// With 10 left, 4 transfers unplaced and 2 unprobed, 4 extra searches are granted and 5 are
// refused; a refusal charges nothing.
bool TrialContext::spend(const PlacedPhase& phase, std::uint64_t searches) {
  if (budget_left() < searches + transfers_.size() - phase.order.size() + phase.unprobed) {
    return false;
  }
  searches_ += searches;
  if (budget_) {
    metered_ += searches;
  }
  return true;
}

// The allowance counts from this call on, as the current meter is kept as its starting point. An
// empty value lifts the limit.
void TrialContext::set_budget(std::optional<std::uint64_t> searches) {
  budget_ = searches;
  metered_at_budget_ = metered_;
}

std::uint64_t TrialContext::budget_left() const {
  if (!budget_) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t spent = metered_ - metered_at_budget_;
  // A budget of 100 set at meter 40 has 10 left at meter 130. Stopping at 0 keeps the unsigned
  // difference from wrapping.
  return *budget_ > spent ? *budget_ - spent : 0;
}

// Follows the given order except that a transfer met before its predecessors is put off until the
// last of them is placed. If 2 waits on 1, the order {2, 0, 1} is placed as 0, 1, 2. An empty
// result means step() gave the trial up.
TrialResult place_in_order(TrialContext& context, std::span<const std::size_t> order) {
  const std::size_t n = context.size();
  PlacedPhase phase = context.empty();
  std::vector<bool> deferred(n, false);
  std::vector<std::size_t> next;
  // Places transfer i, then every deferred transfer it made ready, in the order they became so.
  auto place = [&](std::size_t first) -> CompileResult<bool> {
    next.assign(1, first);
    // Indexed rather than iterated, because next grows inside the loop and may move its storage.
    for (std::size_t k = 0; k < next.size(); ++k) {
      auto placed = context.step(phase, next[k], Step::Place);
      if (!placed) {
        return std::unexpected(placed.error());
      }
      if (!*placed) {
        return false;
      }
      for (std::size_t s : phase.newly_ready) {
        // A transfer that became ready but has not been reached yet is left for its own turn,
        // which keeps the given order.
        if (deferred[s]) {
          deferred[s] = false;
          next.push_back(s);
        }
      }
      phase.newly_ready.clear();
    }
    return true;
  };
  for (std::size_t i : order) {
    if (!context.ready(phase, i)) {
      deferred[i] = true;
      continue;
    }
    auto placed = place(i);
    if (!placed) {
      return std::unexpected(placed.error());
    }
    if (!*placed) {
      return std::nullopt;
    }
  }
  // Whatever is still deferred has a predecessor that was not placed, as in a cycle; the first
  // such transfer in the order is reported.
  for (std::size_t i : order) {
    if (deferred[i]) {
      return std::unexpected(
          transfer_error(context.transfers(), i,
                         ExchangeError::Schedule(ScheduleReason::TransfersWaitOnEachOther)));
    }
  }
  return phase;
}

WorkLeft::WorkLeft(const TrialContext& context)
    : transfers_(context.transfers()),
      planned_(context.planned()),
      send_(context.topology().tile_count()),
      receive_(context.topology().tile_count()) {
  // Starts with every transfer's words still to do; callers take a transfer off again with
  // change(i, false).
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    change(i, true);
  }
}

// Busiest takes the largest remaining load among the ports the transfer uses, and the other
// measures take a sum. Tiles also adds the ports it leaves idle on its tiles. A source with 10 to
// send and 4 to receive, and a receiver with 3 and 7, give 10 for Busiest, 24 for Tiles and 17 for
// a plain sum.
std::uint64_t WorkLeft::on(std::size_t i, Measure measure) const {
  std::uint64_t out = 0;
  auto add = [&](std::uint64_t left) {
    out = measure == Measure::Busiest ? std::max(out, left) : out + left;
  };
  const bool whole = measure == Measure::Tiles;
  for_each_tile(transfers_[i], planned_.reserved(i), send_.size(),
                [&](std::uint16_t tile, TileRole role, std::size_t) {
                  if (role != TileRole::Receiver || whole) {
                    add(send_[tile]);
                  }
                  if (role != TileRole::Source || whole) {
                    add(receive_[tile]);
                  }
                });
  return out;
}

// The loads are unsigned, so a transfer may be removed only while it is counted; removing it twice
// would wrap them.
void WorkLeft::change(std::size_t i, bool add) {
  const std::uint64_t words = transfers_[i].words;
  auto apply = [&](std::uint64_t& left) { left = add ? left + words : left - words; };
  for_each_tile(transfers_[i], planned_.reserved(i), send_.size(),
                [&](std::uint16_t tile, TileRole role, std::size_t) {
                  if (role != TileRole::Receiver) {
                    apply(send_[tile]);
                  }
                  if (role != TileRole::Source) {
                    apply(receive_[tile]);
                  }
                });
}

TileChanges::TileChanges(const TrialContext& context)
    : transfers_(context.transfers()),
      planned_(context.planned()),
      changed_(context.topology().tile_count(), 0),
      asked_(context.size(), 0) {}

// Compares placement numbers: with asked_ at 3, a tile last changed by placement 3 counts as
// changed and one changed by placement 2 does not. A zero in asked_ means the transfer was not
// asked about yet, which also gives true.
bool TileChanges::since_asked(std::size_t i) const {
  bool touched = asked_[i] == 0;
  for_each_tile(transfers_[i], planned_.reserved(i), changed_.size(),
                [&](std::uint16_t tile, TileRole, std::size_t) {
                  touched = touched || changed_[tile] >= asked_[i];
                });
  return touched;
}

void TileChanges::placed(std::size_t i) {
  // Raised before stamping, so the first placement is number 1 and 0 stays the mark of an
  // untouched tile. Every tile of the transfer is stamped, whatever its role.
  ++placements_;
  for_each_tile(transfers_[i], planned_.reserved(i), changed_.size(),
                [&](std::uint16_t tile, TileRole, std::size_t) { changed_[tile] = placements_; });
}

CompileResult<std::vector<std::uint32_t>> payload_lengths(const TrialContext& context) {
  std::vector<std::uint32_t> lengths(context.size());
  for (std::size_t i = 0; i < context.size(); ++i) {
    // The sender is timed from offset 0 and only the difference of its end and start is kept. The
    // first transfer that cannot be timed ends the whole call with its error.
    auto sender = sender_row_timing(context.planned()[i].plan.sender, 0);
    if (!sender) {
      return std::unexpected(transfer_error(context.transfers(), i, sender.error()));
    }
    lengths[i] = sender->end_cycles - sender->start_cycles;
  }
  return lengths;
}

}  // namespace vantor::exchange::detail
