// The model trial: list scheduling over a cheap model of every tile's outgoing port and incoming
// stream. The model only ranks the transfers; every offset comes from the builder's own search.
#include "compile/trial_model.hpp"

#include <algorithm>
#include <limits>
#include <queue>
#include <tuple>

#include "vantor/exchange/phase_builder.hpp"
#include "vantor/exchange/row_timing.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange::detail {

namespace {

// Gives the smallest start at which an event `lead` cycles into a transfer falls no earlier than
// `free_at`: free at 100 with a lead of 30 gives 70. With free at 20 and a lead of 30 the unsigned
// difference would wrap, so the result is 0, meaning no limit.
std::uint64_t after(std::uint64_t free_at, std::uint32_t lead) {
  return free_at > lead ? free_at - lead : 0;
}

// A candidate's rank: the earliest start the model gives, then the most remaining work on its
// tiles, then the description's order. Ranks only grow as transfers are placed.
using Rank = std::tuple<std::uint64_t, std::uint64_t, std::size_t>;

}  // namespace

// Times every transfer's rows once, so that start() and work() need only arithmetic per candidate.
// The tiles begin free, with all of their payload cycles still left. The first transfer whose
// sender or receiver row cannot be timed ends the build with an error naming it.
CompileResult<PortModel> PortModel::make(const TrialContext& context) {
  const auto& transfers = context.transfers();
  const auto& planned = context.planned();
  const std::size_t n = transfers.size();
  const std::size_t tile_count = context.topology().tile_count();
  PortModel model(context);
  model.shapes_.resize(n);
  model.tiles_.resize(tile_count);
  for (std::size_t i = 0; i < n; ++i) {
    const TransferView& t = transfers[i];
    // Rows are timed at offset 0, so every cycle kept in the shape counts from the transfer's own
    // start and can serve as a lead in after().
    auto sender = sender_row_timing(planned[i].plan.sender, 0);
    if (!sender) {
      return std::unexpected(transfer_error(transfers, i, sender.error()));
    }
    Shape& shape = model.shapes_[i];
    shape.payload_start = sender->start_cycles;
    shape.length = sender->end_cycles - sender->start_cycles;
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      auto timing = receive_row_timing(planned[i].plan.receivers[r], 0);
      if (!timing) {
        return std::unexpected(transfer_error(transfers, i, timing.error()));
      }
      // A row without a source cycle falls back to its format start, then to 0. A lead of 0 is the
      // strictest choice: the start itself must then wait for the tile.
      shape.receivers.push_back(
          {timing->source_cycles.value_or(timing->format_start_cycles.value_or(0)),
           timing->pointer_cycles.value_or(0), timing->pointer_address});
    }
    // Receivers are charged the sender's payload length, not one of their own. A reserved role
    // adds no work, and placed() subtracts by the same rule, so the totals return to zero once
    // every transfer is placed.
    for_each_tile(t, planned.reserved(i), tile_count,
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    if (role == TileRole::Source) {
                      model.tiles_[tile].send_left += shape.length;
                    } else if (role == TileRole::Receiver) {
                      model.tiles_[tile].receive_left += shape.length;
                    }
                  });
  }
  return model;
}

// Takes the largest of the lower bounds set by the transfer's tiles. One pass is enough because
// the model knows only when each port becomes free for good, not the gaps before that, so raising
// the start cannot break a bound already met.
std::uint64_t PortModel::start(const PlacedPhase& phase, std::size_t i) const {
  const Shape& shape = shapes_[i];
  std::uint64_t start = context_->earliest_allowed(phase, i);
  for_each_tile(context_->transfers()[i], context_->planned().reserved(i), tiles_.size(),
                [&](std::uint16_t at, TileRole role, std::size_t r) {
                  const TileModel& tile = tiles_[at];
                  switch (role) {
                    case TileRole::Source:
                      start = std::max(start, after(tile.send_end, shape.payload_start));
                      start = std::max(start, after(tile.reserved_end, shape.payload_start));
                      break;
                    case TileRole::Receiver: {
                      const ReceiverShape& receiver = shape.receivers[r];
                      start = std::max(start, after(tile.reserved_end, receiver.source_cycles));
                      if (tile.stream) {
                        start = std::max(
                            start, after(tile.stream->source_end_cycles, receiver.source_cycles));
                        // Only a receive whose pointer address differs from where the stream
                        // stands must wait for the pointer. One that continues at `next_address`
                        // skips this bound and can follow more closely.
                        if (receiver.pointer_address != tile.stream->next_address) {
                          start = std::max(start, after(tile.stream->pointer_end_cycles,
                                                        receiver.pointer_cycles));
                        }
                      }
                      break;
                    }
                    case TileRole::Reserved:
                      // A reservation covers the tile from the transfer's first cycle, so it has
                      // no lead to subtract and waits for everything the tile has scheduled.
                      start = std::max(start, tile.horizon);
                      break;
                  }
                });
  return start;
}

// Adds up sending and receiving work on every tile visited, whichever role the transfer has there.
// A tile visited in two roles is therefore counted twice.
std::uint64_t PortModel::total_work(std::size_t i) const {
  std::uint64_t work = 0;
  for_each_tile(context_->transfers()[i], context_->planned().reserved(i), tiles_.size(),
                [&](std::uint16_t at, TileRole, std::size_t) {
                  work += tiles_[at].send_left + tiles_[at].receive_left;
                });
  return work;
}

// Returns the largest remaining load on one port the transfer uses; reserved tiles are ignored.
// Placements only take work away, so this value never rises, which the lazy queue in model_trial()
// relies on.
std::uint64_t PortModel::work(std::size_t i) const {
  std::uint64_t work = 0;
  for_each_tile(context_->transfers()[i], context_->planned().reserved(i), tiles_.size(),
                [&](std::uint16_t at, TileRole role, std::size_t) {
                  const TileModel& tile = tiles_[at];
                  if (role == TileRole::Source) {
                    work = std::max(work, tile.send_left);
                  } else if (role == TileRole::Receiver) {
                    work = std::max(work, tile.receive_left);
                  }
                });
  return work;
}

// Brings the model up to date from what the builder really did, so errors in the model's estimates
// do not add up. Call it exactly once per transfer, after its placement is recorded in `phase`:
// the timing is read from there, and a second call would subtract its length again from unsigned
// totals.
void PortModel::placed(const PlacedPhase& phase, std::size_t i) {
  const TimingView timing = phase.placements.timing(i);
  const auto& states = phase.builder.tile_states();
  for_each_tile(context_->transfers()[i], context_->planned().reserved(i), tiles_.size(),
                [&](std::uint16_t at, TileRole role, std::size_t) {
                  TileModel& tile = tiles_[at];
                  if (role == TileRole::Source) {
                    tile.send_end = std::max<std::uint64_t>(tile.send_end, timing.payload_end);
                    tile.send_left -= shapes_[i].length;
                  } else if (role == TileRole::Receiver) {
                    // The stream state is taken over whole from the builder, since start() needs
                    // its source end, pointer end and next address to agree with each other.
                    tile.stream = states[at].receive_stream();
                    tile.receive_left -= shapes_[i].length;
                  } else {
                    tile.reserved_end =
                        std::max<std::uint64_t>(tile.reserved_end, timing.sender_horizon);
                  }
                  tile.horizon = states[at].event_cycles();
                });
}

// Times each transfer alone on an empty phase at offset 0. Every later placement on this model
// just shifts those cycles by the chosen start, so trying an order needs no builder search. The
// model keeps a pointer to `context`, which must outlive it.
CompileResult<OrderModel> OrderModel::make(const TrialContext& context) {
  OrderModel model;
  model.context_ = &context;
  const auto& transfers = context.transfers();
  const auto& planned = context.planned();
  const std::size_t tiles = context.topology().tile_count();
  const PhaseProgramBuilder empty(static_cast<std::uint16_t>(tiles), PhaseSearch::Reference);
  model.lone_.resize(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const TransferView& t = transfers[i];
    auto lone = empty.transfer_timing_at({t.source, {}, t.receivers, planned[i].plan, t.words}, 0);
    if (!lone) {
      return std::unexpected(transfer_error(transfers, i, lone.error()));
    }
    // The last field is the index of this transfer's first receiver in the flattened receive
    // arrays, so it must be read before the loop below appends to them. With 2 receivers on
    // transfer 0 and 3 on transfer 1, the firsts are 0 and 2, and receiver 1 of transfer 1 is
    // entry 3.
    model.lone_[i] = {t.not_before,         lone->payload_start, lone->payload_end,
                      lone->sender_horizon, lone->horizon,       model.receive_start_.size()};
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      auto row = receive_row_timing(planned[i].plan.receivers[r], 0);
      if (!row) {
        return std::unexpected(transfer_error(transfers, i, row.error()));
      }
      // A receive keeps its tile from its first control on, which no reservation may meet.
      std::uint32_t lead = lone->receiver_payload_starts[r];
      for (const ReceiveEvent& e : row->events) {
        lead = std::min(lead, e.cycles);
      }
      const std::uint32_t source =
          row->source_cycles.value_or(row->format_start_cycles.value_or(0));
      lead = std::min(lead, source);
      auto window = scheduled_receive_window(*row, 0, t.words, std::nullopt);
      if (!window) {
        return std::unexpected(transfer_error(transfers, i, window.error()));
      }
      model.receive_lead_.push_back(lead);
      model.source_start_.push_back(source);
      // The end is kept from falling before the start. When both are equal the interval is empty,
      // and fit() and insert() pass over it.
      model.source_end_.push_back(std::max(window->source_end, source));
      // Without a pointer cycle in the row, the receive takes up the stream only from its payload
      // start.
      model.pointer_start_.push_back(
          row->pointer_cycles.value_or(lone->receiver_payload_starts[r]));
      model.receive_start_.push_back(lone->receiver_payload_starts[r]);
      model.receive_end_.push_back(lone->receiver_payload_ends[r]);
      model.receive_horizon_.push_back(lone->receiver_horizons[r]);
    }
  }
  // Sizing alone does not make the model ready for append(): the last-transfer arrays hold
  // NO_BLOCKER only after clear(), which place() calls first.
  model.send_free_.resize(tiles);
  model.receive_free_.resize(tiles);
  model.source_free_.resize(tiles);
  model.reserved_end_.resize(tiles);
  model.tile_horizon_.resize(tiles);
  model.start_.resize(transfers.size());
  model.end_.resize(transfers.size());
  model.blocker_.resize(transfers.size());
  model.send_last_.resize(tiles);
  model.receive_last_.resize(tiles);
  model.busy_.resize(tiles);
  return model;
}

// Resets what is held per tile. The per-transfer starts, ends and blockers stay, because append()
// overwrites them for each transfer it places.
void OrderModel::clear() {
  std::fill(send_free_.begin(), send_free_.end(), 0);
  std::fill(receive_free_.begin(), receive_free_.end(), 0);
  std::fill(source_free_.begin(), source_free_.end(), 0);
  std::fill(reserved_end_.begin(), reserved_end_.end(), 0);
  std::fill(tile_horizon_.begin(), tile_horizon_.end(), 0);
  std::fill(send_last_.begin(), send_last_.end(), NO_BLOCKER);
  std::fill(receive_last_.begin(), receive_last_.end(), NO_BLOCKER);
}

// Finds the earliest start after everything already appended, without looking for gaps, and
// reports which transfer set it. With not_before 10, a send port free at 50 and a payload start of
// 5, the start is 45 and the blocker is that port's last sender. The blocker is NO_BLOCKER when
// not_before or a reservation decides.
std::uint64_t OrderModel::start(std::size_t i, std::size_t* blocked_by) const {
  const Lone& lone = lone_[i];
  std::uint64_t start = lone.not_before;
  std::size_t blocker = NO_BLOCKER;
  auto raise = [&](std::uint64_t free_at, std::uint32_t lead, std::size_t by) {
    // The first test prevents unsigned wrap in the second. The comparison is strict, so among
    // equal bounds the one met first keeps its name as the blocker.
    if (free_at > lead && free_at - lead > start) {
      start = free_at - lead;
      blocker = by;
    }
  };
  for_each_tile(context_->transfers()[i], context_->planned().reserved(i), send_free_.size(),
                [&](std::uint16_t at, TileRole role, std::size_t r) {
                  switch (role) {
                    case TileRole::Source:
                      raise(send_free_[at], lone.payload_start, send_last_[at]);
                      raise(reserved_end_[at], lone.payload_start, NO_BLOCKER);
                      break;
                    case TileRole::Receiver:
                      raise(source_free_[at], source_start_[lone.first + r], receive_last_[at]);
                      // The pointer cycle, not the payload start, is held behind the previous
                      // payload's end. Unlike PortModel, this model grants no exception for a
                      // receive that continues at the stream's next address.
                      raise(receive_free_[at], pointer_start_[lone.first + r], receive_last_[at]);
                      raise(reserved_end_[at], receive_lead_[lone.first + r], NO_BLOCKER);
                      break;
                    case TileRole::Reserved:
                      // A reservation must clear the tails of earlier transfers too, so it waits
                      // for the tile's horizon rather than for its ports.
                      raise(tile_horizon_[at], 0, NO_BLOCKER);
                      break;
                  }
                });
  if (blocked_by != nullptr) {
    *blocked_by = blocker;
  }
  return start;
}

// Places transfer i behind what its tiles already hold and returns its end. The start is settled
// before any tile is changed, so the transfer cannot be held up by itself.
std::uint64_t OrderModel::append(std::size_t i) {
  const Lone& lone = lone_[i];
  const std::uint64_t start = this->start(i, &blocker_[i]);
  for_each_tile(context_->transfers()[i], context_->planned().reserved(i), send_free_.size(),
                [&](std::uint16_t at, TileRole role, std::size_t r) {
                  switch (role) {
                    case TileRole::Source:
                      // Plain assignment is enough here, since start() already put this payload
                      // behind the previous one. Horizons need a maximum because an earlier
                      // transfer's longer tail may end later than this one's.
                      send_free_[at] = start + lone.payload_end;
                      send_last_[at] = i;
                      tile_horizon_[at] = std::max(tile_horizon_[at], start + lone.sender_horizon);
                      break;
                    case TileRole::Receiver:
                      receive_free_[at] = start + receive_end_[lone.first + r];
                      source_free_[at] = start + source_end_[lone.first + r];
                      receive_last_[at] = i;
                      tile_horizon_[at] =
                          std::max(tile_horizon_[at], start + receive_horizon_[lone.first + r]);
                      break;
                    case TileRole::Reserved:
                      reserved_end_[at] = std::max(reserved_end_[at], start + lone.sender_horizon);
                      tile_horizon_[at] = std::max(tile_horizon_[at], start + lone.sender_horizon);
                      break;
                  }
                });
  start_[i] = start;
  end_[i] = start + lone.horizon;
  return end_[i];
}

// Evaluates an order from empty tiles, strictly one after another. Two transfers ending at 40 and
// 60 give a horizon of 60 and an end sum of 100. An empty order leaves the cost at its initial
// value.
ModelCost OrderModel::place(std::span<const std::size_t> order) {
  clear();
  ModelCost cost;
  for (std::size_t i : order) {
    const std::uint64_t end = append(i);
    cost.horizon = std::max(cost.horizon, end);
    cost.ends += end;
  }
  return cost;
}

namespace {

// The earliest start >= `start` at which [start + first, start + last) meets no interval of
// `busy` (disjoint, sorted); `by` becomes the holder of the last interval that moved it.
template <typename Busy>
std::uint64_t fit(const std::vector<Busy>& busy, std::uint64_t start, std::uint32_t first,
                  std::uint32_t last, std::size_t& by) {
  // An interval without cycles fits anywhere, so it neither moves the start nor names a blocker.
  if (first >= last) {
    return start;
  }
  // Disjoint intervals sorted by start are sorted by end as well, which makes this binary search
  // valid. Intervals ending exactly at the wanted first cycle are skipped, because the ranges are
  // half-open and may touch.
  auto it = std::upper_bound(busy.begin(), busy.end(), start + first,
                             [](std::uint64_t at, const Busy& b) { return at < b.end; });
  for (; it != busy.end() && it->start < start + last; ++it) {
    // Each collision moves the start just past that interval, then the next one is tested. With
    // busy [10, 20) and [25, 40), start 5 and own cycles [2, 8), the start goes to 18, where [20,
    // 26) still meets the second interval, then to 38. The subtraction cannot wrap, as the
    // interval's end lies beyond start + first.
    start = it->end - first;
    by = it->by;
  }
  return start;
}

// Adds [first, last), held by transfer `by`, to `busy` (disjoint, sorted), which it meets
// nowhere.
template <typename Busy>
void insert(std::vector<Busy>& busy, std::uint64_t first, std::uint64_t last, std::size_t by) {
  if (first >= last) {
    return;
  }
  // Keeps the list sorted by start, which the binary search in fit() needs. Disjointness rests on
  // the caller having moved the start with fit() first.
  auto it = std::lower_bound(busy.begin(), busy.end(), first,
                             [](const Busy& b, std::uint64_t at) { return b.start < at; });
  busy.insert(it, Busy{first, last, by});
}

// Adds [first, last) to the union `busy` (disjoint, sorted), merging what it meets or touches.
template <typename Busy>
void unite(std::vector<Busy>& busy, std::uint64_t first, std::uint64_t last) {
  if (first >= last) {
    return;
  }
  // Finds the first interval that ends at or after `first`, so one that merely touches is merged
  // as well. Adding [10, 16) to [0, 10), [15, 20), [30, 40) leaves [0, 20), [30, 40).
  auto from = std::lower_bound(busy.begin(), busy.end(), first,
                               [](const Busy& b, std::uint64_t at) { return b.end < at; });
  auto to = from;
  while (to != busy.end() && to->start <= last) {
    first = std::min(first, to->start);
    last = std::max(last, to->end);
    ++to;
  }
  if (from == to) {
    // The union keeps no holder, since a merged interval may belong to several transfers. A
    // reservation moved by it therefore reports NO_BLOCKER.
    busy.insert(from, Busy{first, last, NO_BLOCKER});
    return;
  }
  *from = Busy{first, last, NO_BLOCKER};
  busy.erase(from + 1, to);
}

}  // namespace

// Places each transfer at the earliest start where all its intervals fit, including gaps left by
// transfers earlier in `order`. Every call starts from empty tiles and leaves its starts, ends and
// busy intervals behind for justify() and order_by_ports(). In a backward pass these all count
// from the phase's end towards its beginning.
ModelCost OrderModel::place_filled(std::span<const std::size_t> order, Time time) {
  for (TileBusy& tile : busy_) {
    tile.send.clear();
    tile.receive.clear();
    tile.source.clear();
    tile.reserved.clear();
    tile.spans.clear();
  }
  const auto& transfers = context_->transfers();
  const auto& planned = context_->planned();
  const std::size_t tiles = busy_.size();
  const bool backward = time == Time::Backward;
  ModelCost cost;
  for (std::size_t i : order) {
    const Lone& lone = lone_[i];
    // The cycles [first, last) from the start, mirrored within the lone horizon backward.
    struct Cycles {
      std::uint32_t first = 0, last = 0;
    };
    // Mirroring swaps the two ends and keeps the length: in a lone horizon of 50, cycles [10, 30)
    // become [20, 40). `last` must not exceed the lone horizon, or the unsigned difference would
    // wrap.
    auto cycles = [&](std::uint32_t first, std::uint32_t last) {
      return backward ? Cycles{lone.horizon - last, lone.horizon - first} : Cycles{first, last};
    };
    // Per role on a tile: its payload (or reservation) and its span up to its tail's end.
    auto payload = [&](TileRole role, std::size_t r) {
      switch (role) {
        case TileRole::Source:
          return cycles(lone.payload_start, lone.payload_end);
        case TileRole::Receiver:
          return cycles(pointer_start_[lone.first + r], receive_end_[lone.first + r]);
        case TileRole::Reserved:
          break;
      }
      return cycles(0, lone.sender_horizon);
    };
    auto span = [&](TileRole role, std::size_t r) {
      switch (role) {
        case TileRole::Source:
          return cycles(lone.payload_start, lone.sender_horizon);
        case TileRole::Receiver:
          return cycles(receive_lead_[lone.first + r], receive_horizon_[lone.first + r]);
        case TileRole::Reserved:
          break;
      }
      return cycles(0, lone.sender_horizon);
    };
    // A receiver's mux source interval.
    auto select = [&](std::size_t r) {
      return cycles(source_start_[lone.first + r], source_end_[lone.first + r]);
    };
    // not_before is a limit in forward time and has no counterpart on the reversed axis. The
    // forward pass that follows applies it again.
    std::uint64_t start = backward ? 0 : lone.not_before;
    std::size_t blocker = NO_BLOCKER;
    // Every tile moves the start past what it meets; the start only grows, so once a pass over
    // every tile moves it no more it fits everywhere.
    for (bool moved = true; moved;) {
      // One pass may not be enough: a first tile can accept start 20, a second push it to 35, and
      // 35 may then meet another interval on the first. The loop ends because the lists are finite
      // and nothing lies beyond their last interval.
      const std::uint64_t before = start;
      for_each_tile(transfers[i], planned.reserved(i), tiles,
                    [&](std::uint16_t at, TileRole role, std::size_t r) {
                      const TileBusy& tile = busy_[at];
                      const Cycles own = payload(role, r);
                      const Cycles whole = span(role, r);
                      switch (role) {
                        case TileRole::Source:
                          start = fit(tile.send, start, own.first, own.last, blocker);
                          start = fit(tile.reserved, start, own.first, own.last, blocker);
                          break;
                        case TileRole::Receiver:
                          start = fit(tile.receive, start, own.first, own.last, blocker);
                          start = fit(tile.source, start, select(r).first, select(r).last, blocker);
                          start = fit(tile.reserved, start, whole.first, whole.last, blocker);
                          break;
                        case TileRole::Reserved:
                          // `spans` joins everything recorded on the tile, tails and other
                          // reservations included, so this one check keeps a reservation clear of
                          // them all.
                          start = fit(tile.spans, start, whole.first, whole.last, blocker);
                          break;
                      }
                    });
      moved = start != before;
    }
    // Intervals are recorded only once the start is final, so the search above never collides with
    // the transfer's own cycles.
    for_each_tile(transfers[i], planned.reserved(i), tiles,
                  [&](std::uint16_t at, TileRole role, std::size_t r) {
                    TileBusy& tile = busy_[at];
                    const Cycles own = payload(role, r);
                    const Cycles whole = span(role, r);
                    switch (role) {
                      case TileRole::Source:
                        insert(tile.send, start + own.first, start + own.last, i);
                        break;
                      case TileRole::Receiver:
                        insert(tile.receive, start + own.first, start + own.last, i);
                        insert(tile.source, start + select(r).first, start + select(r).last, i);
                        break;
                      case TileRole::Reserved:
                        insert(tile.reserved, start + own.first, start + own.last, i);
                        break;
                    }
                    unite(tile.spans, start + whole.first, start + whole.last);
                  });
    start_[i] = start;
    end_[i] = start + lone.horizon;
    blocker_[i] = blocker;
    cost.horizon = std::max(cost.horizon, end_[i]);
    cost.ends += end_[i];
  }
  return cost;
}

namespace {

// Sorts `order` by `key` (ties by their place in `order`), `at` being scratch room.
template <typename Key>
void sort_by(std::vector<std::size_t>& order, std::vector<std::size_t>& at, Key key) {
  // `at` is indexed by transfer, not by place, so every index in `order` must be below its size;
  // an order that lists each transfer once meets this.
  at.resize(std::max(at.size(), order.size()));
  for (std::size_t k = 0; k < order.size(); ++k) {
    at[order[k]] = k;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ka = key(a), kb = key(b);
    // Falling back on the old place makes the result deterministic although std::sort is not
    // stable. With order 2, 0, 1 and keys 5 for transfers 0 and 2 and 3 for transfer 1, the result
    // is 1, 2, 0.
    return ka != kb ? ka < kb : at[a] < at[b];
  });
}

}  // namespace

// Turns the last forward pass into an order that a placer without gap filling can follow port by
// port. It links neighbours on each port and then sorts topologically, preferring early starts. It
// reads `busy_` and `start_`, so it must run directly after the place_filled() call for the same
// transfers.
void OrderModel::order_by_ports(std::vector<std::size_t>& order) {
  const std::size_t n = order.size();
  // Per transfer, the transfers that follow it on one of its ports, and how many transfers it
  // still waits for there.
  std::vector<std::vector<std::size_t>> next(start_.size());
  // Counts links rather than distinct transfers: a pair adjacent on two ports is linked twice,
  // counted twice and later released twice.
  std::vector<std::uint32_t> waiting(start_.size(), 0);
  std::vector<Busy> entries;
  auto chain = [&]() {
    // Reservations were added at the end of the list, so it must be sorted again by start. Linking
    // neighbours alone is enough, as the longer relations follow through the chain.
    std::sort(entries.begin(), entries.end(), [](const Busy& a, const Busy& b) {
      return a.start != b.start ? a.start < b.start : a.by < b.by;
    });
    for (std::size_t k = 1; k < entries.size(); ++k) {
      // A transfer next to itself gets no link; otherwise it would wait for itself and be released
      // only by the cycle breaking below.
      if (entries[k - 1].by != entries[k].by) {
        next[entries[k - 1].by].push_back(entries[k].by);
        ++waiting[entries[k].by];
      }
    }
  };
  // A tile's payloads sent follow each other, and so do its receives (their mux sources in the
  // same order); a reservation comes after everything before it on its tile and before
  // everything after it, so it joins both sequences.
  for (const TileBusy& tile : busy_) {
    for (const auto* port : {&tile.send, &tile.receive}) {
      entries.assign(port->begin(), port->end());
      entries.insert(entries.end(), tile.reserved.begin(), tile.reserved.end());
      chain();
    }
  }
  // The earliest start first of those whose predecessors are all placed; where the sequences
  // form a cycle (a transfer that starts earlier on one port and later on another than a second
  // one), the earliest start left breaks it.
  sort_by(order, at_, [&](std::size_t i) { return start_[i]; });
  // sort_by() leaves the places from before its sort in `at_`. They are renewed here because the
  // heap below holds places in the sorted order.
  for (std::size_t k = 0; k < n; ++k) {
    at_[order[k]] = k;
  }
  std::vector<char> done(start_.size(), 0);
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;  // places
  for (std::size_t k = 0; k < n; ++k) {
    if (waiting[order[k]] == 0) {
      ready.push(k);
    }
  }
  std::vector<std::size_t> out;
  out.reserve(n);
  std::size_t earliest = 0;  // every transfer before this place is done
  while (out.size() < n) {
    if (ready.empty()) {
      // The scan never goes back, since a finished transfer stays finished. It cannot run off the
      // end either: fewer than n transfers are out, so one is still waiting.
      while (done[order[earliest]] != 0) {
        ++earliest;
      }
      ready.push(earliest);
    }
    const std::size_t i = order[ready.top()];
    ready.pop();
    if (done[i] != 0) {
      continue;
    }
    done[i] = 1;
    out.push_back(i);
    for (std::size_t s : next[i]) {
      // A transfer taken early to break a cycle still has links coming in. The test on `done`
      // keeps those from queueing it a second time.
      if (done[s] == 0 && --waiting[s] == 0) {
        ready.push(at_[s]);
      }
    }
  }
  order = std::move(out);
}

// Alternates backward and forward passes for as long as the forward cost falls. On return `order`
// lists the transfers by their start in the best forward pass, even when no pass improved on the
// first. `placements` grows by at most n + 2n per pass + n for the replay: 18n with 8 passes.
ModelCost OrderModel::justify(std::vector<std::size_t>& order, std::uint32_t most_passes,
                              std::uint64_t& placements, std::vector<std::size_t>* by_ports) {
  const std::size_t n = order.size();
  ModelCost best = place_filled(order, Time::Forward);
  placements += n;
  std::vector<std::size_t> placed_best = order;  // the order that placed the best pass
  sort_by(order, at_, [&](std::size_t i) { return start_[i]; });
  trying_ = order;
  for (std::uint32_t pass = 0; pass < most_passes; ++pass) {
    // Backward: the latest end first, each transfer as late as the ones ending after it allow.
    sort_by(trying_, at_, [&](std::size_t i) { return ~end_[i]; });
    // The complement in the key sorts descending, so an end of 60 comes before one of 40. The cost
    // of this pass is ignored; only its ends matter, as the next order.
    place_filled(trying_, Time::Backward);
    // Forward again in the order the backward pass starts them in forward time: the latest
    // reversed end first.
    sort_by(trying_, at_, [&](std::size_t i) { return ~end_[i]; });
    // A late end in reversed time is an early start in forward time: with a reversed horizon of
    // 100, ends of 100 and 70 correspond to forward starts of 0 and 30.
    const ModelCost cost = place_filled(trying_, Time::Forward);
    placements += 2 * n;
    // An equal cost also stops the loop. `order` and `placed_best` then still describe the last
    // pass that improved.
    if (!(cost < best)) {
      break;
    }
    best = cost;
    // The sequence handed to place_filled() is saved before it is sorted by start. With gap
    // filling the two can differ, and only the former is known to reproduce this pass.
    placed_best = trying_;
    sort_by(trying_, at_, [&](std::size_t i) { return start_[i]; });
    order = trying_;
  }
  if (by_ports != nullptr) {
    // The best pass again, for the sequence it gives every port.
    place_filled(placed_best, Time::Forward);
    // This replay is counted too. It is needed because the tiles may still hold the pass that
    // failed to improve, and order_by_ports() reads them.
    placements += n;
    *by_ports = std::move(placed_best);
    order_by_ports(*by_ports);
  }
  return best;
}

// Keeps the ready transfers in a queue of possibly outdated ranks and brings a rank up to date
// only when it reaches the top. The model picks which transfer goes next, the builder picks its
// offset, and the result of each placement flows back into the model before anything else is
// ranked.
TrialResult model_trial(TrialContext& context) {
  auto model = PortModel::make(context);
  if (!model) {
    return std::unexpected(model.error());
  }
  const std::size_t n = context.size();
  PlacedPhase phase = context.empty();
  auto rank = [&](std::size_t i) -> Rank {
    // Subtracting the work from the maximum puts more work first in a queue that serves the least
    // rank: at equal starts, 50 cycles left go before 20.
    return {model->start(phase, i), std::numeric_limits<std::uint64_t>::max() - model->work(i), i};
  };
  std::priority_queue<Rank, std::vector<Rank>, std::greater<>> queue;
  // Transfers with unplaced predecessors are left out here and enter through `newly_ready` once
  // the last of these is placed.
  for (std::size_t i = 0; i < n; ++i) {
    if (context.ready(phase, i)) {
      queue.push(rank(i));
    }
  }
  while (!queue.empty()) {
    const Rank top = queue.top();
    queue.pop();
    const std::size_t i = std::get<2>(top);
    // The stored rank may predate placements on the same tiles. If it was 10 and is now 30 while
    // the next stored rank is 20, the transfer goes back into the queue; had it become 15, it
    // would be placed at once.
    const Rank now = rank(i);
    // Ranks only grow, so one still below every other stored rank is the least of all. One that
    // has moved is ranked again as a probed trial asks the builder again, and costs a search.
    if (now > top && !queue.empty() && now > queue.top()) {
      // Charging for each new rank keeps repeated ranking within the budget, and the trial ends
      // here when the remaining placements could no longer be paid for.
      if (!context.spend(phase, 1)) {
        return std::nullopt;
      }
      queue.push(now);
      continue;
    }
    auto placed = context.step(phase, i, Step::Place);
    if (!placed) {
      return std::unexpected(placed.error());
    }
    if (!*placed) {
      return std::nullopt;
    }
    // This must follow the successful step, whose timing it reads from `phase`, and come before
    // the ranking below, so that newly ready transfers are ranked against tiles that include this
    // placement.
    model->placed(phase, i);
    for (std::size_t s : phase.newly_ready) {
      queue.push(rank(s));
    }
    // Emptied once queued, so that the transfers released here are not queued again after the next
    // placement.
    phase.newly_ready.clear();
  }
  return phase;
}

}  // namespace vantor::exchange::detail
